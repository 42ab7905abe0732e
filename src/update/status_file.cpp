/*
 * Writes the status record in two text forms, reads it back, and rewrites records whose process
 * died during a run. One schema serves both writers and the reader, and a copy without the
 * writer's start time is used first for text that begins as an array. Reading does not settle an
 * interrupted run: a caller passes the record to settle_interrupted_run, which asks the platform
 * whether the recorded process still runs.
 */
#include "update/status_file.h"

#include <fmt/format.h>

#include "core/json/schema.h"
#include "platform/process_liveness.h"
#include "update/durable_file.h"

namespace pelk {

using update::UpdateStatus;

const JsonRecordSchema<UpdateStatus>& json_schema_of(std::type_identity<UpdateStatus>) {
  using S = UpdateStatus;
  // The start time stands before the last member, so an array of eleven values does not line up
  // with these twelve; the shorter schema below exists for that.
  static const auto schema = json_record<S>("UpdateStatus", {
      required_field<&S::phase>("phase"),
      optional_field<&S::target>("target", kOmitNone),
      optional_field<&S::target_stamp>("target_stamp", kOmitNone),
      defaulted_field<&S::bytes_done>("bytes_done"),
      defaulted_field<&S::bytes_total>("bytes_total"),
      optional_field<&S::message>("message", kOmitNone),
      optional_field<&S::hint>("hint", kOmitNone),
      optional_field<&S::checked_at>("checked_at", kOmitNone),
      defaulted_field<&S::by>("by"),
      defaulted_field<&S::pid>("pid"),
      optional_field<&S::pid_started>("pid_started", kOmitNone),
      required_field<&S::updated_at>("updated_at"),
  });
  return schema;
}

}  // namespace pelk

namespace pelk::update {
namespace {

// The record's members without the writer's start: the eleven-value array form every writer of
// the format knows, tried before the one that holds the start too.
const JsonRecordSchema<UpdateStatus>& eleven_member_schema() {
  static const auto schema = [] {
    // This is a copy, so the erase below leaves the shared schema whole.
    auto eleven = json_schema_of(std::type_identity<UpdateStatus>{});
    std::erase_if(eleven.fields, [](const JsonField<UpdateStatus>& f) { return f.key == "pid_started"; });
    // Composed after the erase, so the count it names is 11 and not 12.
    eleven.array_expected = fmt::format("struct UpdateStatus with {} elements", eleven.fields.size());
    return eleven;
  }();
  return schema;
}

std::optional<UpdateStatus> read_status_text(std::string_view text, const JsonRecordSchema<UpdateStatus>& schema) {
  JsonTextSource source(text);
  auto status = read_json_record(source, schema);
  // A record that was read counts only if the source also finishes without an error.
  if (!status || !source.finish()) return std::nullopt;
  return std::move(*status);
}

}  // namespace

std::string update_status_json(const UpdateStatus& status) {
  std::string out;
  write_json_record_pretty(out, json_schema_of(std::type_identity<UpdateStatus>{}), status);
  return out;
}

std::string update_status_compact(const UpdateStatus& status) { return to_json_text(status); }

std::optional<UpdateStatus> read_update_status(const std::filesystem::path& path) {
  auto text = read_update_file(path);
  if (!text) return std::nullopt;
  const std::size_t first = text->find_first_not_of(" \t\r\n");
  // An empty or blank text has no first character, and the test for npos keeps it from being
  // indexed.
  if (first != std::string::npos && (*text)[first] == '[') {
    // An array that does not fit eleven members falls through to the full schema.
    if (auto eleven = read_status_text(*text, eleven_member_schema())) return eleven;
  }
  return read_status_text(*text, json_schema_of(std::type_identity<UpdateStatus>{}));
}

bool run_was_interrupted(const UpdateStatus& status) {
  const bool in_progress = status.phase == UpdatePhase::Checking || status.phase == UpdatePhase::Downloading ||
                           status.phase == UpdatePhase::Installing;
  // A record without a writer's id names no process to ask about.
  if (!in_progress || status.pid == 0) return false;
  // A record without a start time passes 0 in its place.
  return !process_still_runs(status.pid, status.pid_started.value_or(0));
}

// The record is taken by value, so neither the caller's copy nor the file changes.
UpdateStatus settle_interrupted_run(UpdateStatus status) {
  if (!run_was_interrupted(status)) return status;
  const std::string target = status.target.value_or("the new release");
  std::string where;
  std::string hint = "`pelk update now` starts it again";
  switch (status.phase) {
    // With 50 of 200 bytes done this says 25%. A total of zero means the size is not known, and
    // the text then leaves the percentage out instead of dividing by zero.
    case UpdatePhase::Downloading:
      where = status.bytes_total > 0
                  ? fmt::format("downloading {} ({}%)", target, status.bytes_done * 100 / status.bytes_total)
                  : fmt::format("downloading {}", target);
      hint = "`pelk update now` starts it again; the download resumes where it stopped";
      break;
    case UpdatePhase::Installing: where = fmt::format("installing {}", target); break;
    // Only Checking can arrive here, because run_was_interrupted lets just three phases through.
    default: where = "checking the channel"; break;
  }
  // The phase and the byte counts are overwritten only now, after the switch has read them.
  status.phase = UpdatePhase::Error;
  status.message = fmt::format("the update run was interrupted while {} (its process {} has ended)", where, status.pid);
  status.hint = std::move(hint);
  status.bytes_done = 0;
  status.bytes_total = 0;
  return status;
}

}  // namespace pelk::update

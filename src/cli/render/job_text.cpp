/*
 * Turns job log slices, status records and list rows into text or JSON, and a job status into an
 * exit code. Logs and statuses arrive as decoded records, while a list row is read straight from
 * JSON member by member, so a damaged row still prints with defaults. List texts are shortened
 * first and escaped last, when the row is put together.
 */
#include "cli/render/job_text.h"

#include <limits>

#include <fmt/format.h>

#include "cli/render/exec_text.h"
#include "cli/render/json_members.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/protocol/enums.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"

namespace pelk::cli {
namespace {

// The enum value is used as an index without a range check, so the name table must follow the
// order of the enumerators. The type_identity argument carries no data; it selects the table by
// type.
std::string_view state_name(RunState state) {
  return json_enum_names(std::type_identity<RunState>{})[static_cast<std::size_t>(state)];
}

std::string exit_part(const std::optional<std::int64_t>& code) {
  return code ? fmt::format(" exit={}", *code) : std::string();
}

// The first `n` characters (scalar values) of valid UTF-8 text, and whether more followed.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    utf8::next(text, pos);
    ++count;
  }
  return {text.substr(0, pos), pos < text.size()};
}

std::size_t char_count(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    utf8::next(text, pos);
    ++count;
  }
  return count;
}

}  // namespace

std::string job_output_text(const JobLogs& logs) {
  std::string text = logs.output;
  // Keeps the trailer on a line of its own. Empty output gets no line feed, so the trailer is then
  // the first line.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += fmt::format("[pelk job={} state={}{} next_offset={} log_bytes={}{}]\n", logs.id, state_name(logs.state),
                      exit_part(logs.exit_code), logs.next_offset, logs.log_bytes, logs.more ? " more" : "");
  return text;
}

void print_job_output(bool json, const JobLogs& logs) {
  if (json) print_json_line(result_json_text(logs));
  else write_stdout(job_output_text(logs));
}

void print_job(bool json, const JobStatus& status) {
  if (json) print_json_line(result_json_text(status));
  else print_text(render_job_record(status, true));
}

int job_status_exit_code(const JobStatus& status, bool waited) {
  switch (status.state) {
    case RunState::Exited:
      // The unsigned steps keep the low 32 bits: 4294967299 becomes 3, and -1 stays -1.
      return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(status.exit_code.value_or(0))));
    case RunState::Running:
      // Still running after a wait means that the wait ended before the job did; without a wait,
      // running is an ordinary answer.
      return waited ? 124 : 0;
    default:
      return 0;
  }
}

std::string render_job_list_row(const JsonValue& row) {
  const std::string id = json_text_member(row, "id").value_or("");
  const std::string state = json_text_member(row, "state").value_or("?");
  std::string exit;
  if (const JsonValue* code = json_member(row, "exit_code")) {
    // An unsigned value above the int64 maximum would turn negative in the conversion below, so
    // such a code is left out.
    if (code->is_number_integer() &&
        (!code->is_number_unsigned() ||
         code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      exit = fmt::format(" exit={}", code->get<std::int64_t>());
    }
  }
  const std::string host = json_text_member(row, "host").value_or("");
  std::string started = json_text_member(row, "started_at").value_or("");
  // Byte 16 is the first one cut off. If it is a UTF-8 continuation byte the cut would split a
  // character, and the text stays whole. "2025-03-04T05:06:07Z" becomes "2025-03-04T05:06".
  if (started.size() > 16 && !(static_cast<unsigned char>(started[16]) >= 0x80 &&
                               static_cast<unsigned char>(started[16]) <= 0xBF)) {
    started.resize(16);
  }
  std::string command = json_text_member(row, "command").value_or("");
  // 57 characters plus three dots make 60, so 60 characters stay whole and 61 are cut. Escaping
  // comes later and can lengthen the result.
  if (char_count(command) > 60) command = std::string(first_chars(command, 57).first) + "...";
  std::string name;
  if (auto n = json_text_member(row, "name")) name = fmt::format("  name={}", *n);
  std::string error;
  if (const JsonValue* e = json_member(row, "error"); e && e->is_object()) {
    if (auto message = json_text_member(*e, "message")) error = fmt::format("  [error: {}]", *message);
  }
  // The row's texts come from the job's record on the host: one row each, whatever they hold.
  return fmt::format("{}  {}{}  host={}  started={}  {}{}{}\n", escape_controls(id), escape_controls(state), exit,
                     escape_controls(host), escape_controls(started), escape_controls(command), escape_controls(name),
                     escape_controls(error));
}

}  // namespace pelk::cli

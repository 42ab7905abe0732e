#include "engine/operations/operation_store.h"

#include <system_error>

#include <fmt/format.h>

#include "core/file_bounds.h"
#include "core/protocol/result_codec.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/private_folder.h"

namespace pelk {

namespace {

// A record that is there but does not read stays as it is, for the user to mend or remove: the
// operation is never replayed either way.
constexpr std::string_view kDamagedRecordHint =
    "fix or delete that file; the operation is never run again either way";

Error damaged_record(const std::filesystem::path& path, std::string_view why) {
  return Error{ErrorCode::Internal, fmt::format("json: {}: {}", path_utf8(path), why),
               std::string(kDamagedRecordHint)};
}

}  // namespace

bool is_operation_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> check_operation_id(std::string_view id) {
  if (!is_operation_id(id)) return fail(ErrorCode::Usage, "operation id must be 1..80 letters, digits, '-' or '_'");
  return {};
}

Result<std::filesystem::path> operation_record_path(const DataDir& dir, std::string_view id) {
  if (auto ok = check_operation_id(id); !ok) return fail(ok.error());
  return dir.operations_dir() / (std::string(id) + ".json");
}

bool is_operation_active(const OperationRecord& record) {
  return record.state == kOperationQueued || record.state == kOperationRunning;
}

Result<void> save_operation_record(const DataDir& dir, const OperationRecord& record, RecordSave mode) {
  auto path = operation_record_path(dir, record.id);
  if (!path) return fail(path.error());
  // Private like every other folder of the data folder: records hold commands and their output.
  if (auto made = create_private_folder(path->parent_path()); !made) return fail(made.error());
  std::string text = result_json_text(record);
  return write_file_atomically(*path, text, {.sync_folder = mode == RecordSave::Durable, .sync_file = true});
}

Result<OperationRecord> load_operation_record(const DataDir& dir, std::string_view id) {
  auto path = operation_record_path(dir, id);
  if (!path) return fail(path.error());
  if (auto st = file_status(*path); st && st->kind == FileKind::Missing) {
    return fail(ErrorCode::NotFound, fmt::format("operation '{}' not found", id), "run `pelk op list`");
  }
  auto text = read_bounded_file(*path, kOperationRecordBound);
  // A folder or a pipe in its place, or a file that cannot be read, is named like a damaged one.
  if (!text) return fail(error_with_hint(naming_file(text.error(), *path), kDamagedRecordHint));
  auto record = operation_record_from_json_text(*text);
  if (!record) return fail(damaged_record(*path, record.error().text()));
  // A record saved under another id would be written over that operation's file by the recovery.
  if (record->id != id) {
    return fail(damaged_record(*path, fmt::format("record id '{}' does not match the file's name", record->id)));
  }
  if (is_operation_active(*record)) {
    record->state = kOperationUnknown;
    record->error = error_with_hint(
        error_new(ErrorCode::Remote, "daemon stopped before the final result was recorded; command may have run"),
        "inspect its effects; this operation will never be replayed");
    if (auto saved = save_operation_record(dir, *record); !saved) return fail(saved.error());
  }
  return std::move(*record);
}

}  // namespace pelk

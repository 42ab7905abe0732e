// operation_read: pages through a host's capture file by byte offset while the capture may still be
// writing it, handing out only whole UTF-8 characters.
#include <algorithm>

#include "core/json/value.h"
#include "core/text/utf8.h"
#include "engine/exec/output_capture.h"
#include "engine/operations/registry.h"
#include "platform/bounded_file.h"
#include "platform/file_handle.h"
#include "platform/file_status.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

// A UTF-8 character has at most four bytes, so a read from a character's start has room for a
// whole one even when the caller asks for 0 or 1 bytes.
constexpr std::uint64_t kMinRead = 4;
constexpr std::uint64_t kMaxRead = 1048576;

JsonValue slice(std::string_view id, const std::string& host, std::string_view stream, std::string text,
                std::uint64_t next_offset, const std::string& state) {
  JsonValue out = JsonValue::object();
  out["id"] = id;
  out["host"] = host;
  out["stream"] = stream;
  out["text"] = std::move(text);
  out["next_offset"] = next_offset;
  out["state"] = state;
  return out;
}

// Tells from the final result that a stream had no output. Without a result, or without this host
// in it, the answer is false.
bool stream_was_empty(const OperationRecord& record, const std::string& host, bool is_stdout) {
  if (!record.result) return false;
  for (const auto& r : *record.result) {
    if (r.host == host) return (is_stdout ? r.stdout_ : r.stderr_).total_bytes == 0;
  }
  return false;
}

}  // namespace

Result<JsonValue> OperationRegistry::read_operation_output(std::string_view id, const std::optional<std::string>& host,
                                                           std::string_view stream, std::uint64_t offset,
                                                           std::uint64_t limit) {
  if (stream != "stdout" && stream != "stderr") return fail(ErrorCode::Usage, "stream must be stdout or stderr");
  const bool is_stdout = stream == "stdout";
  auto found = find_operation(id);
  if (!found) return fail(found.error());
  const OperationRecord& record = *found;

  std::string chosen;
  if (host) {
    chosen = *host;
  } else if (record.hosts.size() == 1) {
    chosen = record.hosts.begin()->first;
  } else {
    return fail(ErrorCode::Usage, "multi-host operation: specify --host");
  }
  auto it = record.hosts.find(chosen);
  if (it == record.hosts.end()) return fail(ErrorCode::NotFound, "host does not belong to this operation");
  const auto& path_text = is_stdout ? it->second.stdout_path : it->second.stderr_path;
  // The caller's offset is handed back unchanged, so the same call can be repeated until output
  // appears.
  auto empty = [&] { return slice(id, chosen, stream, "", offset, record.state); };
  if (!path_text) return empty();

  const std::filesystem::path path = path_from_utf8(*path_text);
  auto status = file_status(path);
  // A missing file is normal while the capture is still in use or when the stream ended with 0
  // bytes. In other cases the open below fails and reports it.
  if (!status || status->kind == FileKind::Missing) {
    // The spool file is made with the stream's first output.
    if (capture_file_in_use(path) || stream_was_empty(record, chosen, is_stdout)) return empty();
  }
  auto file = FileHandle::open(path, {.read = true});
  if (!file) {
    // The status is asked again after the failed open, to tell a file that is gone from one that
    // is there but cannot be opened.
    if (auto again = file_status(path); again && again->kind == FileKind::Missing) {
      return fail(ErrorCode::NotFound, "captured output expired or is unavailable",
                  "inspect operation status for its preview/capture_error and outputs_retention_hours for file "
                  "retention");
    }
    // A pipe or a folder in its place is refused at once; the error says which file it is.
    return fail(naming_file(file.error(), path));
  }
  auto size = file->size();
  if (!size) return fail(size.error());
  // An offset equal to the size is allowed: it gives empty text and the same next_offset, which is
  // how a reader waits at the end of a growing file.
  if (offset > *size) return fail(ErrorCode::Usage, "offset is beyond the captured output");

  std::string bytes(static_cast<std::size_t>(std::clamp(limit, kMinRead, kMaxRead)), '\0');
  std::size_t got = 0;
  // One read may bring fewer bytes than asked for, so it goes on until the buffer is full or a
  // read returns 0, the end of the file.
  while (got < bytes.size()) {
    auto n = file->read_at(bytes.data() + got, bytes.size() - got, offset + got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);

  // Counts the bytes that form whole characters. With offset 10 and five bytes read, "abc" plus
  // the first two bytes of a three-byte character, valid is 3 and next_offset 13, where that
  // character starts.
  std::size_t valid = 0;
  while (valid < bytes.size()) {
    utf8::Step step = utf8::step(bytes, valid);
    if (step.kind == utf8::Step::Truncated) break;  // a character cut by the read's end waits for the next read
    if (step.kind == utf8::Step::Invalid) {
      return fail(ErrorCode::Usage, "offset is not a UTF-8 boundary; use next_offset from the preceding read");
    }
    valid += step.length;
  }
  bytes.resize(valid);
  // The state was copied before the file was read, so the text may already hold output newer than
  // the state.
  return slice(id, chosen, stream, std::move(bytes), offset + valid, record.state);
}

}  // namespace pelk

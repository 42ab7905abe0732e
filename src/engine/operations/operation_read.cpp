// operation_read: pages through a host's capture file by byte offset while the capture may still be
// writing it, handing out only whole UTF-8 characters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/json/value.h"
#include "core/text/utf8.h"
#include "engine/exec/output_capture.h"
#include "engine/operations/registry.h"
#include "platform/fs.h"

namespace pelk {
namespace {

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

bool stream_was_empty(const OperationRecord& record, const std::string& host, bool is_stdout) {
  if (!record.result) return false;
  for (const auto& r : *record.result) {
    if (r.host == host) return (is_stdout ? r.stdout_ : r.stderr_).total_bytes == 0;
  }
  return false;
}

Error io_error(int err) { return error_new(ErrorCode::Io, system_error_text(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  auto empty = [&] { return slice(id, chosen, stream, "", offset, record.state); };
  if (!path_text) return empty();

  const std::filesystem::path path(*path_text);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // The spool file is made with the stream's first output.
    if (capture_file_in_use(path) || stream_was_empty(record, chosen, is_stdout)) return empty();
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return fail(ErrorCode::NotFound, "captured output expired or is unavailable",
                  "inspect operation status for its preview/capture_error and outputs_retention_hours for file "
                  "retention");
    }
    return fail(io_error(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset > size) return fail(ErrorCode::Usage, "offset is beyond the captured output");

  std::string bytes(static_cast<std::size_t>(std::clamp(limit, kMinRead, kMaxRead)), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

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
  return slice(id, chosen, stream, std::move(bytes), offset + valid, record.state);
}

}  // namespace pelk

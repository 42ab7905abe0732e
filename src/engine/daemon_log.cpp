#include "engine/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "platform/fs.h"

namespace pelk {
namespace {

// One daemon writes this file; the mutex keeps its own tasks from rotating it twice at once.
std::mutex g_daemon_log_mutex;

void write_line(const DataDir& dir, std::string_view message) {
  const std::filesystem::path path = dir.daemon_log_path();
  std::string line = fmt::format("{} [{}] {}\n", rfc3339_local_now(), ::getpid(), message);
  std::lock_guard lock(g_daemon_log_mutex);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kDaemonLogRotateAbove) {
    std::filesystem::path older = path;
    older.replace_extension("log.1");
    ::rename(path.c_str(), older.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

Result<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t lines) {
  if (lines == 0) return std::string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorCode::Io, system_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrorCode::Io, system_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = 0;
  if (lines < size) {
    constexpr std::uint64_t kBlock = 65536;
    std::string block;
    std::uint64_t found = 0;
    bool done = false;
    for (std::uint64_t end = size; end > 0 && !done;) {
      std::uint64_t begin = end > kBlock ? end - kBlock : 0;
      block.resize(end - begin);
      if (::pread(fd, block.data(), block.size(), static_cast<off_t>(begin)) != static_cast<ssize_t>(block.size())) {
        return fail(ErrorCode::Io, system_error_text(errno ? errno : EIO));
      }
      for (std::uint64_t i = block.size(); i > 0; --i) {
        const std::uint64_t pos = begin + i - 1;
        // The file's own last line feed ends the last line; it does not start another.
        if (block[i - 1] != '\n' || pos == size - 1) continue;
        if (++found == lines) {
          start = pos + 1;
          done = true;
          break;
        }
      }
      end = begin;
    }
  }
  std::string text(size - start, '\0');
  if (!text.empty() && ::pread(fd, text.data(), text.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(text.size())) {
    return fail(ErrorCode::Io, system_error_text(errno ? errno : EIO));
  }
  return utf8::to_valid_lossy(text);
}

void append_daemon_log(const DataDir& dir, std::string_view message) {
  write_line(dir, message);
  JsonValue fields = JsonValue::object();
  fields["message"] = std::string(message);
  log_event("daemon", std::move(fields));
}

}  // namespace pelk

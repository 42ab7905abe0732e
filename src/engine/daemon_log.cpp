#include "engine/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/time.h"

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

void append_daemon_log(const DataDir& dir, std::string_view message) {
  write_line(dir, message);
  JsonValue fields = JsonValue::object();
  fields["message"] = std::string(message);
  log_event("daemon", std::move(fields));
}

}  // namespace pelk

#include "core/log/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/log/json_line.h"
#include "core/time.h"

namespace pelk {
namespace {

constexpr std::uint64_t kMinRotateBytes = 4096;

std::atomic<EventLog*> g_event_log{nullptr};

std::string numbered(const std::filesystem::path& logs_dir, std::uint64_t n) {
  return (logs_dir / fmt::format("events.{}.jsonl", n)).string();
}

}  // namespace

std::filesystem::path event_log_path(const std::filesystem::path& data_dir) {
  return data_dir / "logs" / "events.jsonl";
}

EventLog::EventLog(const std::filesystem::path& data_dir, const EventLogSettings& settings)
    : logs_dir_(data_dir / "logs"), file_path_(event_log_path(data_dir)), settings_(settings) {}

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Reopens the current file (creating the folder and the file when missing) and takes its real
// length, which also reveals a rotation another process has done meanwhile.
void EventLog::open_locked() {
  if (::mkdir(logs_dir_.c_str(), 0700) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(logs_dir_.parent_path(), ec);
    ::mkdir(logs_dir_.c_str(), 0700);
  }
  // Created owner-only; an existing file keeps its access.
  int fd = ::open(file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

void EventLog::rotate_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string current = file_path_.string();
  if (settings_.keep == 0) {
    ::unlink(current.c_str());
  } else {
    ::unlink(numbered(logs_dir_, settings_.keep).c_str());
    for (std::uint64_t i = settings_.keep - 1; i >= 1; --i) {
      ::rename(numbered(logs_dir_, i).c_str(), numbered(logs_dir_, i + 1).c_str());
    }
    ::rename(current.c_str(), numbered(logs_dir_, 1).c_str());
  }
  open_locked();
}

void EventLog::write(std::string_view name, JsonValue fields) {
  if (!settings_.enabled) return;
  std::lock_guard lock(mutex_);
  JsonValue record = JsonValue::object();
  record["ts"] = rfc3339_local_now();
  record["pid"] = static_cast<std::uint64_t>(::getpid());
  record["event"] = std::string(name);
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
  }
  std::string line;
  line.reserve(128);
  if (!append_json_line(line, record)) return;
  if (fd_ < 0) open_locked();
  const std::uint64_t limit = std::max(settings_.max_bytes, kMinRotateBytes);
  if (size_ + line.size() > limit) {
    open_locked();
    if (size_ + line.size() > limit) rotate_locked();
  }
  if (fd_ < 0) return;
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) size_ += line.size();
}

void init_event_log(const std::filesystem::path& data_dir, const EventLogSettings& settings) {
  static std::once_flag once;
  // Never destroyed: threads may still log while the process exits.
  std::call_once(once, [&] { g_event_log.store(new EventLog(data_dir, settings), std::memory_order_release); });
}

void log_event(std::string_view name, JsonValue fields) {
  EventLog* log = g_event_log.load(std::memory_order_acquire);
  if (log) log->write(name, std::move(fields));
}

}  // namespace pelk

#include "core/log/event_log.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/log/json_line.h"
#include "core/time.h"
#include "platform/file_handle.h"
#include "platform/private_folder.h"
#include "platform/process_id.h"

namespace pelk {
namespace {

constexpr std::uint64_t kMinRotateBytes = 4096;

std::atomic<EventLog*> g_event_log{nullptr};

std::filesystem::path numbered(const std::filesystem::path& logs_dir, std::uint64_t n) {
  return logs_dir / fmt::format("events.{}.jsonl", n);
}

}  // namespace

std::filesystem::path event_log_path(const std::filesystem::path& data_dir) {
  return data_dir / "logs" / "events.jsonl";
}

EventLog::EventLog(const std::filesystem::path& data_dir, const EventLogSettings& settings)
    : logs_dir_(data_dir / "logs"), file_path_(event_log_path(data_dir)), settings_(settings) {}

EventLog::~EventLog() = default;

// Reopens the current file (creating the folder and the file when missing) and takes its real
// length, which also reveals a rotation another process has done meanwhile.
void EventLog::open_locked() {
  (void)create_private_folder(logs_dir_);
  // Created owner-only; an existing file keeps its access.
  auto file = FileHandle::open(file_path_, {.append = true, .create = true});
  file_ = file ? std::move(*file) : FileHandle();
  size_ = 0;
  if (file_.is_open()) {
    if (auto size = file_.size()) size_ = *size;
  }
}

void EventLog::rotate_locked() {
  file_.close();
  std::error_code ec;
  if (settings_.keep == 0) {
    std::filesystem::remove(file_path_, ec);
  } else {
    std::filesystem::remove(numbered(logs_dir_, settings_.keep), ec);
    for (std::uint64_t i = settings_.keep - 1; i >= 1; --i) {
      std::filesystem::rename(numbered(logs_dir_, i), numbered(logs_dir_, i + 1), ec);
    }
    std::filesystem::rename(file_path_, numbered(logs_dir_, 1), ec);
  }
  open_locked();
}

void EventLog::write(std::string_view name, JsonValue fields) {
  if (!settings_.enabled) return;
  std::lock_guard lock(mutex_);
  JsonValue record = JsonValue::object();
  record["ts"] = rfc3339_local_now();
  record["pid"] = current_process_id();
  record["event"] = std::string(name);
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
  }
  std::string line;
  line.reserve(128);
  if (!append_json_line(line, record)) return;
  if (!file_.is_open()) open_locked();
  const std::uint64_t limit = std::max(settings_.max_bytes, kMinRotateBytes);
  if (size_ + line.size() > limit) {
    open_locked();
    if (size_ + line.size() > limit) rotate_locked();
  }
  if (!file_.is_open()) return;
  if (file_.write_all(line)) size_ += line.size();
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

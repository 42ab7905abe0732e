#include "core/log/event_log.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/error_text.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/log/json_line.h"
#include "core/time.h"
#include "platform/file_handle.h"
#include "platform/private_folder.h"
#include "platform/process_id.h"

namespace pelk {
namespace {

constexpr std::uint64_t kMinRotateBytes = 4096;

// No line is longer than this, whatever its fields quote (an error, a command, a list of paths): a
// longer one is written again with its texts cut, and members that still do not fit left out.
constexpr std::size_t kLineMaxBytes = 8192;
constexpr std::size_t kTextMaxBytes = 1024;
// Room kept for the member that counts what was left out.
constexpr std::size_t kCutNoteRoom = 32;

void clip_texts(JsonValue& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() > kTextMaxBytes) text = clip_text(text, kTextMaxBytes);
  } else if (value.is_structured()) {
    for (auto& element : value) clip_texts(element);
  }
}

// The line of a record too long to write whole: ts, pid and event, then each member in order with
// its texts cut, as long as it fits; "fields_cut" counts the members left out.
std::string bounded_line(JsonValue& record) {
  std::string line;
  line.reserve(kLineMaxBytes);
  line += '{';
  std::size_t left_out = 0;
  std::size_t index = 0;
  for (auto& [key, value] : record.items()) {
    const bool own = index++ < 3;  // ts, pid, event
    clip_texts(value);
    std::string member;
    append_json_string(member, key);
    member += ':';
    member += json_to_compact_text(value);
    if (!own && line.size() + member.size() + kCutNoteRoom >= kLineMaxBytes) {
      ++left_out;
      continue;
    }
    if (line.size() > 1) line += ',';
    line += member;
  }
  if (left_out > 0) line += fmt::format(",\"fields_cut\":{}", left_out);
  line += "}\n";
  return line;
}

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
  if (line.size() > kLineMaxBytes) line = bounded_line(record);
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

// The event log: the program's diagnostic journal, one JSON object per line in
// logs/events.jsonl, shared by every process of the user and rotated by size. Writing never
// fails or blocks the caller for long; a line that cannot be written is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"
#include "platform/file_handle.h"

namespace pelk {

struct EventLogSettings {
  bool enabled = true;                         // event_log
  std::uint64_t max_bytes = 32ull * 1048576;   // event_log_max_mb, in bytes
  std::uint64_t keep = 10;                     // event_log_keep: rotated files kept
};

// One log file's writer. A process has exactly one (see init_event_log); tests make their own.
class EventLog {
 public:
  EventLog(const std::filesystem::path& data_dir, const EventLogSettings& settings);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Appends {"ts", "pid", "event", then the members of `fields` when it is an object}; a member
  // of `fields` named ts, pid or event replaces that value in its place. A line is at most 8 KiB:
  // past that its texts are cut to 1 KiB each (clip_text), and members that still do not fit are
  // left out, counted in "fields_cut".
  void write(std::string_view name, JsonValue fields);

 private:
  void open_locked();
  void rotate_locked();

  std::mutex mutex_;
  std::filesystem::path logs_dir_;
  std::filesystem::path file_path_;
  EventLogSettings settings_;
  FileHandle file_;
  std::uint64_t size_ = 0;  // this process's idea of the current file's length
};

// Sets up the process's event log; only the first call has an effect. Touches no file: the
// folder and the file are made on the first line written.
void init_event_log(const std::filesystem::path& data_dir, const EventLogSettings& settings);
// Writes one line to the process's event log; nothing when it is not set up or switched off.
void log_event(std::string_view name, JsonValue fields);

// data_dir/logs/events.jsonl
std::filesystem::path event_log_path(const std::filesystem::path& data_dir);

}  // namespace pelk

// The audit log: one record per remote action in audit.jsonl in the data folder, with one
// older generation in audit.1.jsonl, and the reader behind the `audit` command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value_fwd.h"
#include "platform/file_handle.h"

namespace pelk {

struct AuditRecord {
  std::string ts;                          // when the action started
  std::optional<std::string> tool;         // kept when another program wrote it; never set here
  std::string action;                      // the request method, or operation_finish
  std::optional<std::string> host;
  std::optional<std::string> command;
  std::optional<std::string> target;
  std::optional<std::int64_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  bool ok = true;
  std::optional<std::string> error;
  std::optional<std::uint32_t> client_pid;
  std::optional<std::string> client_cwd;
  // The process id the client claimed, kept beside `client_pid` (which the daemon takes from the
  // socket) when the two differ.
  std::optional<std::uint32_t> reported_pid;

  bool operator==(const AuditRecord&) const = default;
};

// A record of `action` stamped now, ok, with nothing else set.
AuditRecord new_audit_record(std::string_view action);

// The members in declaration order, absent ones left out; a text longer than 1 KiB (an error, 2 KiB)
// is cut to its head and tail with a note of what was left out (clip_text).
JsonValue audit_record_value(const AuditRecord& record);
// The line form: audit_record_value's text, then a line feed.
std::optional<std::string> audit_record_line(const AuditRecord& record);
// Reads one line: any member order, unknown members ignored, null for an optional member means
// absent. None when ts, action or ok is missing, a member repeats, a value has the wrong type or
// range, or anything but blanks follows the object.
std::optional<AuditRecord> parse_audit_line(std::string_view line);

// Appends the record to data_dir/audit.jsonl, first moving a file above 10 MiB to
// audit.1.jsonl. Holds the audit lock meanwhile (waiting up to 5 s for it, or
// PELK_AUDIT_LOCK_WAIT_SECS). A file that does not end in a line feed (a line cut off mid-way, a
// hand edit) gets one before the record, so the record is a line of its own. Never reports an
// error: a record that cannot be written (a pipe or anything but a regular file at the name
// included, refused at once) is dropped, and an `audit_dropped` event names the file and the cause.
void append_audit_record(const std::filesystem::path& data_dir, const AuditRecord& record);

// The newest `tail` records whose host is exactly `host` (all when none), oldest first, read
// backwards from audit.jsonl and then audit.1.jsonl only as far as needed, in time that grows with
// what is read. A line longer than 1 MiB is no record and is passed over; a file that is not a
// regular one is skipped like a missing one. Never fails.
std::vector<AuditRecord> read_audit_log(const std::filesystem::path& data_dir, std::uint64_t tail,
                                        const std::optional<std::string>& host);

// An exclusive hold on data_dir/audit.lock. Every writer of audit.jsonl takes it: appends, the
// rotation, and anything that replaces the file whole (a merge of another data folder), so no
// record is lost to a rename racing a write. Released when destroyed.
class AuditLogLock {
 public:
  // Waits up to `wait_ms` for the lock; none when it stays busy or cannot be taken.
  static std::optional<AuditLogLock> acquire(const std::filesystem::path& data_dir, int wait_ms = 5000);
  ~AuditLogLock();
  AuditLogLock(AuditLogLock&& other) noexcept;
  AuditLogLock& operator=(AuditLogLock&&) = delete;

 private:
  explicit AuditLogLock(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;  // closing it releases the lock
};

}  // namespace pelk

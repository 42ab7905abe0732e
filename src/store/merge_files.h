// The file-level steps of bringing another data folder into this one: the audit log and the
// folder's own known-hosts file merged line by line, and job, output, session, transfer and key
// files copied. Nothing that already exists in the target is overwritten, and each step can run
// dry, computing the same counts without writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/data_dir.h"

namespace pelk {

// The number of non-blank lines of a file; 0 when it cannot be read.
std::uint64_t count_record_lines(const std::filesystem::path& path);

// The non-blank lines of audit.1.jsonl, then of audit.jsonl, each exactly as read (a carriage
// return before the line feed dropped). A file that cannot be read contributes nothing.
std::vector<std::string> read_audit_lines(const std::filesystem::path& data_dir);

// When an audit line happened: its "ts" as an instant, or 1970-01-01T00:00:00Z when the line is
// not a JSON object with an RFC 3339 "ts".
struct AuditLineTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const AuditLineTime&) const = default;
};
AuditLineTime audit_line_time(std::string_view line);

struct AuditMergeOptions {
  bool dry_run = false;
  int lock_wait_ms = 5000;  // how long to wait for the target's audit lock
};

// Adds the source's audit lines that the target does not hold yet, then rewrites the target's
// audit.jsonl with all lines in time order and removes its audit.1.jsonl. Holds the target's
// audit lock while it reads and replaces the files, so no record appended meanwhile is lost.
// Returns the number of lines added (or that a dry run would add).
Result<std::uint64_t> merge_audit_logs(const std::filesystem::path& source, const DataDir& target,
                                       const AuditMergeOptions& options = {});

// Appends the source file's non-blank lines that the target file lacks (lines compare exactly).
Result<void> merge_known_hosts(const std::filesystem::path& source_file, const std::filesystem::path& target_file,
                               bool dry_run);

struct TreeCopyOptions {
  bool dry_run = false;
  // Called after each file handled; long runs use it to show they are alive.
  std::function<void()> progress;
  // Receives a note for each entry left in the source because it is a symbolic link or not a
  // regular file: symbolic links are never followed, so nothing outside the source is copied.
  std::vector<std::string>* skipped = nullptr;
};

// Copies every file below `source` whose counterpart below `destination` does not exist yet,
// keeping permission bits and modification times; names ending in ".lock" are left out at any
// depth. Returns the number of files copied (or that a dry run would copy); 0 when the source
// cannot be listed. `display` names the source in notes (for example "keys").
Result<std::uint64_t> copy_tree_into(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     const TreeCopyOptions& options, std::string_view display = {});

// Copies one entry that is not a folder, unless its destination exists; true when it copied (or
// a dry run would). Links and special files are noted as copy_tree_into notes them.
Result<bool> copy_entry_into(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const TreeCopyOptions& options, std::string_view display);

// Copies one regular file to a destination that does not exist yet, creating missing parent
// folders; true when it copied (or a dry run would), false when the destination turned out to
// exist. IO "copy {} -> {}: {}" when the copy fails.
Result<bool> copy_file_into(const std::filesystem::path& source, const std::filesystem::path& destination,
                            bool dry_run);

}  // namespace pelk

// What this machine knows of one background job: one JSON file per job in the data folder's `jobs`
// folder, named "{id}.json", and the small store around those files (save, read, load all, find,
// remove, prune old finished ones). The job's real state lives on its host; `last_state` and
// `exit_code` only cache the last answer a status query gave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/decode_error.h"
#include "store/data_dir.h"

namespace pelk {

struct JobRecord {
  std::string id;
  std::string host;     // as passed to job start
  std::string command;  // as passed to job start
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::string started_at;  // RFC 3339
  std::string remote_dir;  // absolute folder on the host holding the job's files
  std::optional<std::uint32_t> pid;
  std::optional<std::string> pid_start;  // the process's start marker, to tell a reused pid
  bool sudo = false;
  std::optional<std::string> last_state;  // "running", "exited", "killed" or "lost"
  std::optional<std::int64_t> exit_code;
  // The stored secrets the job was given (names only): its log may print their values, so every
  // read of it masks them.
  std::vector<std::string> secret_names;
  bool operator==(const JobRecord&) const = default;
};

// The file text: two-space indented members in the order above, `pid` always (null when none),
// the other optional members (and `secret_names`) only when present, no line feed after the
// closing brace.
std::string job_record_text(const JobRecord& record);

// Any JSON object of that shape: members in any order, null reads as absent, unknown members are
// skipped; a missing required member, a duplicate or a wrong type is the reader's error.
Decoded<JobRecord> parse_job_record(std::string_view bytes);

// Replaces the record's file (through a temporary sibling and a rename). IO with the system's text.
Result<void> save_job_record(const DataDir& dir, const JobRecord& record);

// Every record that reads, oldest `started_at` first (text order, stable); unreadable files are
// skipped. IO when the folder cannot be listed.
Result<std::vector<JobRecord>> load_job_records(const DataDir& dir);

// NOT_FOUND "unknown job '{id}'" (hint "run `pelk job list --all`") when there is no record file,
// or when the id could not name one (empty, a path, or starting with a dot); IO "read {path}:
// {cause}" when the file is there but cannot be read (a folder or a pipe in its place, refused
// without waiting), INTERNAL "json: {path}: {}" when it reads but does not parse, both with a hint.
Result<JobRecord> find_job(const DataDir& dir, std::string_view id);

// Deletes the record's file; every failure is ignored.
void remove_job_record(const DataDir& dir, std::string_view id);

// Removes records that are "lost", "exited" or "killed" and started more than `days` days ago;
// 0 turns pruning off. Returns how many were removed.
std::uint64_t prune_old_job_records(const DataDir& dir, std::uint64_t days);

// Whole seconds since `started_at`; 0 when it does not parse or lies in the future.
std::uint64_t job_age_secs(const JobRecord& record);

// The last state names that count as finished: "exited", "killed" and "lost".
bool job_state_finished(const std::optional<std::string>& last_state);

}  // namespace pelk

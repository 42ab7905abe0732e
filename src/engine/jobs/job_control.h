// What can be done to a running or finished job: read its log by byte offset or last lines, wait
// for it to end, signal every member of it (or its process tree) through a script that never
// touches a reused pid, and remove it (TERM, then KILL, then its remote files and its record).
// Only removal sends KILL unasked: a kill sends the signal it is given and says what outlived it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/job_records.h"
#include "engine/exec/exec_channel.h"
#include "engine/exec/remote_command.h"
#include "engine/jobs/job_record.h"
#include "store/data_dir.h"

namespace pelk {

// The pauses of job control; tests shorten them.
struct JobTimings {
  std::chrono::milliseconds first_poll{500};
  std::chrono::milliseconds max_poll{3000};
  std::chrono::milliseconds after_kill{500};
};

// The command that reads the log: the last `tail` lines within its last max_bytes, else max_bytes
// from `start` on.
std::string job_log_command(const JobRecord& record, std::optional<std::uint64_t> tail, std::uint64_t start,
                            std::uint64_t max_bytes, bool from_offset);

// The bytes of a byte-mode read that make whole UTF-8 characters: leading continuation bytes
// (at most 3) skipped, a character cut at the end left for the next read.
struct Utf8Slice {
  std::size_t skip = 0;
  std::size_t end = 0;
};
Utf8Slice whole_utf8_slice(std::string_view bytes);

asio::awaitable<Result<JobLogs>> job_logs(ChannelSource source, JobRecord record, std::optional<std::uint64_t> offset,
                                          std::optional<std::uint64_t> tail, std::uint64_t max_bytes,
                                          std::optional<std::string> encoding);

// Polls until the job leaves running or the time-out passes, then one final status with `tail`
// lines; a job still running gets a hint naming exit 124 and the next `pelk job logs` offset.
asio::awaitable<Result<JobStatus>> job_wait(std::chrono::milliseconds timeout, ChannelSource source, JobRecord record,
                                            std::uint64_t tail, JobTimings timings = {});

// The name the remote `kill` takes: upper case, every leading "SIG" removed ("sigterm" -> "TERM");
// USAGE "bad signal '{}'" when empty or not letters and digits.
Result<std::string> normalize_signal(std::string_view signal);

// Seconds (by the host's clock, whole seconds) the kill script gives the job's members to end after
// TERM (before a removal sends KILL, or a kill reports them), and after KILL before it reports
// survivors; both fit in the script's time limit together.
inline constexpr int kJobKillGraceSecs = 5;

struct KillScriptOptions {
  // TERM becomes KILL for members that outlive the grace period (a removal).
  bool escalate = false;
  // For a job that has ended: signal only when something besides the lingering wrapper is left in
  // its group.
  bool leftovers_only = false;
};

// Signals every member of the job (its wrapper's session and group: `mb`; else its process tree)
// unless the pid is gone or reused ("GONE").
// TERM and KILL return once the members are gone, or print "LEFT" when some outlived the last
// signal sent (TERM, or KILL when escalating or asked for); other signals are only delivered.
// TERM and KILL also print "OUT pid" for each child of a member that had started a session of its
// own and still runs: it is no part of the job and was not signalled.
std::string job_kill_script(const JobRecord& record, std::uint32_t pid, std::string_view signal,
                            KillScriptOptions options = {});

// The message of a kill script that failed (a non-zero or no exit status): "kill failed: " and its
// error output as given.
std::string job_kill_failure(std::string_view error_output);

// Sends the one signal asked for; members that outlive TERM or KILL are named in the hint, and so
// are the children that left the job's session and run on.
asio::awaitable<Result<JobStatus>> job_kill(ChannelSource source, JobRecord record, std::string signal,
                                            std::optional<std::string> sudo_password, JobTimings timings = {});

struct JobRemoval {
  // Something of the job was still running and was stopped (TERM, then KILL for what outlived the
  // grace period).
  bool killed = false;
  // The job itself had exited: what was stopped were processes its command left running.
  bool leftovers = false;
  // Children of the job that had left its session (`setsid`): never signalled, still running.
  std::vector<std::uint64_t> outside;
};

// REMOTE, and nothing removed, when members outlived KILL.
asio::awaitable<Result<JobRemoval>> job_remove(std::optional<std::string> sudo_password, ChannelSource source,
                                               DataDir dir, JobRecord record);

// "rm -f" of the five files; every failure ignored.
std::string job_files_removal(const JobRecord& record);
asio::awaitable<void> remove_job_files(ChannelSource source, JobRecord record);

}  // namespace pelk

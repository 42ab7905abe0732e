// What can be done to a running or finished job: read its log by byte offset or last lines, wait
// for it to end, signal its process group (or its process tree) through a script that never
// touches a reused pid, and remove it (TERM, then KILL, then its remote files and its record).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The command that reads the log: the last `tail` lines, else max_bytes from `start` on.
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

std::string job_kill_script(const JobRecord& record, std::uint32_t pid, std::string_view signal);

asio::awaitable<Result<JobStatus>> job_kill(ChannelSource source, JobRecord record, std::string signal,
                                            std::optional<std::string> sudo_password, JobTimings timings = {});

// True when the job was running and was signalled.
asio::awaitable<Result<bool>> job_remove(std::optional<std::string> sudo_password, ChannelSource source, DataDir dir,
                                         JobRecord record, JobTimings timings = {});

// "rm -f" of the five files; every failure ignored.
std::string job_files_removal(const JobRecord& record);
asio::awaitable<void> remove_job_files(ChannelSource source, JobRecord record);

}  // namespace pelk

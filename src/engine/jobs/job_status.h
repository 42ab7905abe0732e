// How a job's state is read from its host: the job's remote files ({remote_dir}/{id}.log, .exit,
// .pid, .killed, .env), the two shell helpers every job script starts with, the status script and
// the parser of its answer, one status query over a connection, and the cached state in the
// record. Every script here is a wire text: hosts receive it byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/job_records.h"
#include "engine/exec/exec_channel.h"
#include "engine/jobs/job_record.h"
#include "store/data_dir.h"

namespace pelk {

// "{remote_dir}/{id}.{ext}", unquoted.
std::string job_file_path(const JobRecord& record, std::string_view ext);

// `st PID` prints a process's start marker (field 22 of /proc/PID/stat, else the `ps` lstart);
// `alive PID` succeeds while the process exists and is not a zombie. Ends with a blank.
extern const std::string_view kJobShellHelpers;

// `mb G X` prints, one a line, the live (not zombie) processes of the job whose wrapper is G: every
// process of the session G leads (where setsid started it) or of the group G, so members that put
// themselves in a group of their own (`timeout`, `set -m`) are found too. With X = 1 it leaves out
// G itself and its descendants (the wrapper's own helpers). It reads /proc where there is one, else
// `ps` (group only where `ps` knows no session). Ends with a blank.
extern const std::string_view kJobMemberHelpers;

// How many of the log's last bytes a status tail is cut from (the lines it shows are the last ones
// within them, the first possibly cut short).
inline constexpr std::uint64_t kJobTailBytes = 30000;

// The status script (without the helpers): EXIT:, KILLED, RUNNING or REUSED, SIZE: lines, the
// "--TAIL--" marker and, for a tail above 0, that many last lines of the log's last kJobTailBytes.
std::string job_status_script(const JobRecord& record, std::uint64_t tail);

// `pid_start` quoted for a script, or '' when there is none.
std::string quoted_pid_start(const JobRecord& record);

// What the record alone tells of its job: id, host, name, command, start, pid and log path; nothing
// the host reports (state, exit code, size, tail).
JobStatus job_status_of(const JobRecord& record);

// Reads a status answer; never fails (an answer with nothing usable is `lost` with 0 bytes).
JobStatus parse_job_status(const JobRecord& record, std::string_view answer, std::uint64_t tail);

// Runs the helpers and the status script (30 s); TIMEOUT "job status query timed out" when the
// script did not end in time, else the connection's error or the parsed answer.
asio::awaitable<Result<JobStatus>> query_job_status(ChannelSource source, JobRecord record, std::uint64_t tail);

// The record's cached state follows the status; written only when it changed, write errors dropped.
void update_job_state(const DataDir& dir, JobRecord& record, const JobStatus& status);

// The RunState's wire name.
std::string_view run_state_name(RunState state);

inline constexpr std::chrono::milliseconds kJobCommandTimeout{30000};

// The fixed pauses between job steps.
asio::awaitable<void> pause_for(std::chrono::milliseconds duration);

}  // namespace pelk

// How remote commands read in a terminal: the per-host text of exec results (one host: its two
// streams with the notes after its stderr; several: one block per host on stdout), the exit code
// that sums them up, and a background job's short record. Pure builders; the printer of exec
// results writes them, or the JSON, and hands back the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/job_records.h"

namespace pelk::cli {

struct ResultText {
  std::string out;  // for standard output
  std::string err;  // for standard error
  int exit_code = 0;
  bool operator==(const ResultText&) const = default;
};

// The number of a signal name as a result carries it: the name alone ("TERM") or wrapped as the
// server sent it (Custom("USR2")), every leading "SIG" removed. A name outside the table of SSH's
// signals is 9.
int signal_number(std::string_view name);

// The process exit code one host's result stands for: 130 cancelled (unless its outcome is
// unknown), the error kind's code, 124 timed out, 130 cancelled, the remote exit code (also when
// saving its output failed), 128 + the signal's number, else 255.
int exec_result_exit_code(const ExecResult& result);

// What several hosts' codes sum up to: 0 when every code is 0, the common code when every failing
// host has the same one, else 1.
int combined_exit_code(const std::vector<int>& codes);

// One result: its stdout text, its stderr text followed by "[pelk] ..." note lines, its code.
// Zero or several: everything on stdout in "=== HOST (...) ===" blocks; 0 when every code is 0,
// the common code when every failing host has the same one, else 1.
ResultText render_exec_result(const std::vector<ExecResult>& results);

// A job as a few lines: the command (when asked), its log tail, "[pelk job=... ]" and its hint.
std::string render_job_record(const JobStatus& job, bool with_command);

// Prints exec results (text: the two texts unchanged; JSON: one object for one result, else an
// array) and returns the exit code, the same in both modes.
Result<int> print_exec_results(bool json, const std::vector<ExecResult>& results);

}  // namespace pelk::cli

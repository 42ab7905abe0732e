// How background jobs print: a slice of a job's log with its "[pelk job=...]" trailer, a job's
// status record, one `job list` row, and the exit code a status stands for.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/job_records.h"

namespace pelk::cli {

// The output (a line feed added when it lacks one), then "[pelk job=ID state=S[ exit=N]
// next_offset=N log_bytes=N[ more]]".
std::string job_output_text(const JobLogs& logs);
// JSON: the slice's object (exit_code only when known, more only when true); text as above.
void print_job_output(bool json, const JobLogs& logs);

// JSON: the status object; text: the job record with its command line.
void print_job(bool json, const JobStatus& status);

// exited: its exit code (low 32 bits; 0 when none); running: 124 when waited for, else 0; killed
// and lost: 0.
int job_status_exit_code(const JobStatus& status, bool waited);

// "ID  STATE[ exit=N]  host=H  started=YYYY-MM-DDTHH:MM  COMMAND[  name=N][  [error: MSG]]\n";
// members that are missing or of another kind print as their defaults.
std::string render_job_list_row(const JsonValue& row);

}  // namespace pelk::cli

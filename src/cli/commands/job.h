// `pelk job`: background jobs on remote hosts. Each subcommand's arguments are worked out into one
// request first (a bad --env, --timeout or --older-than sends nothing), then the answer prints as
// text or JSON with the exit code its state stands for.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/job_args.h"
#include "cli/commands/subcommand_table.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// A job arm: the subcommand's request, worked out before anything is sent, and the printer of
// its answer, which gives the exit code.
struct JobArm {
  Result<Request> (*request)(const JobCmd& cmd);
  Result<int> (*print)(const JobCmd& cmd, bool json, const JsonValue& result);
};

// The job subcommands, one row each in help order (cli/commands/job_args.cpp).
extern const SubcommandTable<JobCmd, JobArm> kJobRows;

// The command words joined by blanks, --env then --env-secret as KEY=VALUE pairs.
Result<Request> job_start_request(const JobCmd::Start& start);
Result<Request> job_status_request(const JobCmd::Status& status);
Result<Request> job_logs_request(const JobCmd::Logs& logs);
// --timeout in milliseconds.
Result<Request> job_wait_request(const JobCmd::Wait& wait);
Result<Request> job_kill_request(const JobCmd::Kill& kill);
Result<Request> job_list_request(const JobCmd::List& list);
Result<Request> job_rm_request(const JobCmd::Rm& rm);
// --older-than in whole seconds.
Result<Request> job_prune_request(const JobCmd::Prune& prune);

// The request of the command's row.
Result<Request> job_request(const JobCmd& cmd);

// Prints a status answer (start with its command line, or just the id under --quiet) and gives
// the exit code: an exited job's code, 124 for a job still running after `wait`, else 0.
Result<int> report_job_status(bool json, const JsonValue& result, bool waited);

Result<int> print_job_started(const JobCmd::Start& start, bool json, const JsonValue& result);
Result<int> print_job_status(const JobCmd::Status& status, bool json, const JsonValue& result);
Result<int> print_job_logs(const JobCmd::Logs& logs, bool json, const JsonValue& result);
Result<int> print_job_waited(const JobCmd::Wait& wait, bool json, const JsonValue& result);
Result<int> print_job_killed(const JobCmd::Kill& kill, bool json, const JsonValue& result);
Result<int> print_job_list(const JobCmd::List& list, bool json, const JsonValue& result);
Result<int> print_job_removed(const JobCmd::Rm& rm, bool json, const JsonValue& result);
Result<int> print_job_pruned(const JobCmd::Prune& prune, bool json, const JsonValue& result);

// Prints the answer of any subcommand with the printer of its row and gives the exit code.
Result<int> print_job_answer(const JobCmd& cmd, bool json, const JsonValue& result);

// Sends the request and prints its answer.
asio::awaitable<Result<int>> run_job_command(const JobCmd& cmd, const Request& request, ClientContext& client,
                                             bool json);

// The runner's row.
Result<int> run_job_arm(JobCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

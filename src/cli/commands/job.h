// `pelk job`: background jobs on remote hosts. Each subcommand's arguments are worked out into one
// request first (a bad --env, --timeout or --older-than sends nothing), then the answer prints as
// text or JSON with the exit code its state stands for.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/job_args.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// The subcommand's request: the command words joined by blanks, --env then --env-secret as
// KEY=VALUE pairs, --timeout in milliseconds, --older-than in whole seconds.
Result<Request> job_request(const JobCmd& cmd);

// Prints a status answer (start with its command line, or just the id under --quiet) and gives
// the exit code: an exited job's code, 124 for a job still running after `wait`, else 0.
Result<int> report_job_status(bool json, const JsonValue& result, bool waited);

// Prints the answer of any subcommand and gives the exit code.
Result<int> print_job_answer(const JobCmd& cmd, bool json, const JsonValue& result);

// Sends the request and prints its answer.
asio::awaitable<Result<int>> run_job_command(const JobCmd& cmd, const Request& request, ClientContext& client,
                                             bool json);

// The runner's row.
Result<int> run_job_arm(JobCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

// `pelk operation` (alias `op`): follows a recoverable operation by its id: its record, a wait
// for it, a slice of one host's output, its cancellation, and the list of all.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/operation_args.h"
#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// The subcommand's request; the wait's --timeout in milliseconds (USAGE when it does not parse).
Result<Request> operation_request(const OperationCmd& cmd);

// Sends the request and prints its answer: records with their exit code, a read slice and the
// list with 0.
asio::awaitable<Result<int>> run_operation(const OperationCmd& cmd, const Request& request, ClientContext& client,
                                           bool json);

// The runner's row.
Result<int> run_operation_arm(OperationCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

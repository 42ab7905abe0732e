// `pelk forward`: add, list and stop the port forwards the daemon holds.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/forward_args.h"
#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// The subcommand's request: forward_add with the three spec options as given, forward_list,
// forward_stop.
Request forward_request(const ForwardCmd& cmd);

// Sends the request (list only to a daemon that already runs: none counts as an empty list) and
// prints the answer; 0 on success.
asio::awaitable<Result<int>> run_forward(const ForwardCmd& cmd, ClientContext& client, bool json);

// The runner's row.
Result<int> run_forward_arm(ForwardCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

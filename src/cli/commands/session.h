// `pelk session`: the client side of the eleven session subcommands. Nine build one request for the
// daemon (starting it when needed) and print its Observation, screen or closing line; `list` and
// `log` ask only a daemon that already runs and otherwise read the data folder.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/session_args.h"
#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// "REGEX=>TEXT" values as responders (Enter after each reply); USAGE on the first bad one.
Result<std::vector<ResponderRule>> parse_respond_rules(const std::vector<std::string>& values);
// USAGE "invalid regex: {}" for a bad --until (or --gone without --until), or a bad --stable.
Result<WaitSpec> build_wait_spec(const WaitArgs& args, bool run_end);
// The request of one of the nine daemon subcommands; a bad argument sends nothing.
Result<Request> session_request(const SessionArgs& args);

// The runner's row.
Result<int> run_session_arm(SessionArgs& args, CommandContext& ctx);

}  // namespace pelk::cli

// `pelk forward`: add, list and stop the port forwards the daemon holds.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/forward_args.h"
#include "cli/commands/subcommand_table.h"
#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// A forward arm: the subcommand's record, the client, --json. It sends the subcommand's request
// (list only to a daemon that already runs: none counts as an empty list) and prints the answer;
// 0 on success.
using ForwardArm = asio::awaitable<Result<int>> (*)(const ForwardCmd& cmd, ClientContext& client, bool json);

// The forward subcommands, one row each in help order (cli/commands/forward_args.cpp).
extern const SubcommandTable<ForwardCmd, ForwardArm> kForwardRows;

// forward_add with the three spec options as given, forward_list, forward_stop.
asio::awaitable<Result<int>> forward_add(const ForwardCmd::Add& add, ClientContext& client, bool json);
asio::awaitable<Result<int>> forward_list(const ForwardCmd::List& list, ClientContext& client, bool json);
asio::awaitable<Result<int>> forward_stop(const ForwardCmd::Stop& stop, ClientContext& client, bool json);

// Runs the arm of the command's row.
asio::awaitable<Result<int>> run_forward(const ForwardCmd& cmd, ClientContext& client, bool json);

// The runner's row.
Result<int> run_forward_arm(ForwardCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

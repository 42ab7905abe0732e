// The `daemon` command: run the daemon in this process, or start, stop, restart, ask and read
// the log of the data folder's daemon.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/commands/daemon_args.h"
#include "core/error.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// Prints the command's result (JSON or text) and gives the exit code, or the error to report.
asio::awaitable<Result<int>> run_daemon_command(const DaemonCmd& command, ClientContext& ctx, bool json);

}  // namespace pelk::cli

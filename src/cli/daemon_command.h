// The `daemon` command: run the daemon in this process, or start, stop, restart, ask and read
// the log of the data folder's daemon.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli/commands/daemon_args.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// "NAME@HOST" (the name, else the id, else "?"; the host, else "?") of each open session a stop
// would close (persistent ones survive it) and of each forward, from a `daemon_status` value.
std::vector<std::string> open_session_labels(const JsonValue& status);
std::vector<std::string> open_forward_labels(const JsonValue& status);

// Whether `daemon stop|restart` (the verb) may go ahead, judged from the running daemon's status:
// BUSY while operations are active (even with --force); without --force also while other
// clients' requests run or sessions or forwards are open, naming them.
Result<void> check_daemon_stop_allowed(std::string_view verb, bool force, const JsonValue& status);
// Asks the running daemon for its status and applies the check; no daemon, or a status request
// that fails, lets the stop go ahead.
asio::awaitable<Result<void>> ensure_daemon_can_stop(ClientContext& ctx, std::string_view verb, bool force);

// Prints the command's result (JSON or text) and gives the exit code, or the error to report.
asio::awaitable<Result<int>> run_daemon_command(const DaemonCmd& command, ClientContext& ctx, bool json);

}  // namespace pelk::cli

// The `daemon` command: run the daemon in this process, or start, stop, restart, ask and read
// the log of the data folder's daemon.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli/commands/daemon_args.h"
#include "cli/commands/subcommand_table.h"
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

// A daemon arm: the subcommand's record, the client, --json. It prints its result (JSON or text)
// and gives the exit code, or the error to report.
using DaemonArm = asio::awaitable<Result<int>> (*)(const DaemonCmd& command, ClientContext& ctx, bool json);

// The daemon subcommands, one row each in help order (cli/commands/daemon_args.cpp).
extern const SubcommandTable<DaemonCmd, DaemonArm> kDaemonRows;

asio::awaitable<Result<int>> daemon_run(const DaemonCmd::Run& run, ClientContext& ctx, bool json);
asio::awaitable<Result<int>> daemon_start(const DaemonCmd::Start& start, ClientContext& ctx, bool json);
asio::awaitable<Result<int>> daemon_stop(const DaemonCmd::Stop& stop, ClientContext& ctx, bool json);
asio::awaitable<Result<int>> daemon_restart(const DaemonCmd::Restart& restart, ClientContext& ctx, bool json);
asio::awaitable<Result<int>> daemon_status(const DaemonCmd::Status& status, ClientContext& ctx, bool json);
asio::awaitable<Result<int>> daemon_logs(const DaemonCmd::Logs& logs, ClientContext& ctx, bool json);

// Runs the arm of the command's row.
asio::awaitable<Result<int>> run_daemon_command(const DaemonCmd& command, ClientContext& ctx, bool json);

}  // namespace pelk::cli

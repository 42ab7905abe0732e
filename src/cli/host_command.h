// The `host` command on the process's run time: the host commands' context wired to the console,
// standard input and the daemon client, with the blocking store work kept off the I/O threads.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/commands/host_args.h"
#include "core/error.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// Prints the command's result and gives the exit code, or the error for main to report.
asio::awaitable<Result<int>> run_host_command(const HostCmd& command, ClientContext& client, bool json);

// A secret piped on standard input: the whole stream, trailing line ends removed; USAGE "empty
// secret on stdin" or "secret values must be a single line", IO for unreadable or non-UTF-8
// input. The buffers are wiped on every path.
Result<std::string> read_secret_from_stdin();

}  // namespace pelk::cli

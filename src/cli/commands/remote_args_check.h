// The check every command passes before it runs: remote paths, remote command words and a job's
// environment values (the list of cli/commands/remote_arguments.h) that Git Bash turned into
// Windows paths, a remote command that starts with an option (the `--` was forgotten), and pelk
// options written after `--`. Reads the command, changes nothing.
#pragma once

#include "cli/commands/cli.h"
#include "core/error.h"

namespace pelk::cli {

// USAGE with a hint naming the fix, for the first fault found; nothing for the commands that
// send no remote path or command (cp, status, perf, the host commands, ...).
Result<void> check_command_arguments(const CliCommand& command);

}  // namespace pelk::cli

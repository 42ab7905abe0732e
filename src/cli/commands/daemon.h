// `pelk daemon`: the runner's row for the daemon of the data folder (run, start, stop, restart,
// status, logs), carried out on the run time by the daemon command.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/daemon_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_daemon_arm(DaemonCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

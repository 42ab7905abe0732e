// The `host` row of the runner: the host commands' context wired to the process's console, its
// hidden prompt and the daemon client. The commands run on the calling thread (they block on
// the stores and the prompt); only a daemon request goes to the run time, which starts then.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/host_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_host_arm(HostCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

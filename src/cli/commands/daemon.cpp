/*
 * Builds a client context from the command context and runs the daemon command through to its exit
 * code.
 */
#include "cli/commands/daemon.h"

#include "cli/async_arm.h"
#include "cli/daemon_command.h"

namespace pelk::cli {

Result<int> run_daemon_arm(DaemonCmd& cmd, CommandContext& ctx) {
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(run_daemon_command(cmd, client, ctx.json));
}

}  // namespace pelk::cli

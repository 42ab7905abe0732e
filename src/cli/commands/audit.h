// `pelk audit`: the newest records of the audit log of remote actions, read locally (no daemon),
// oldest first, optionally only those of one host.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/daemon_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_audit_command(Audit& args, CommandContext& ctx);

}  // namespace pelk::cli

// `pelk update`: the status view, a check or an install on request, the automatic-update switch,
// and the hidden detached `background` run.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/guide_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_update_command(Update& args, CommandContext& ctx);

}  // namespace pelk::cli

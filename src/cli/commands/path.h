// `pelk path`: which `pelk` a newly opened terminal would run, and with `add` or `rm` this
// program's folder put on the user's PATH or taken off it. Running programs keep their old PATH.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/config_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_path_command(Path& args, CommandContext& ctx);

}  // namespace pelk::cli

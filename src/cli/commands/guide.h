// `pelk guide`: the built-in manual, one detail topic, or the manual installed as an agent skill.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/guide_args.h"

namespace pelk::cli {

Result<int> run_guide_command(Guide& args, CommandContext& ctx);

}  // namespace pelk::cli

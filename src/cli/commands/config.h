// `pelk config`: where the data lives and the effective configuration after defaults, so an
// agent can see which config.toml applies; `config import DIR` merges another data folder
// (an older `data` folder beside the program, say) into this one without overwriting anything.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/config_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_config_command(Config& args, CommandContext& ctx);

}  // namespace pelk::cli

// `pelk config`: where the data lives and the effective configuration after defaults, so an
// agent can see which config.toml applies; `config import DIR` merges another data folder
// (an older `data` folder beside the program, say) into this one without overwriting anything.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/config_args.h"
#include "cli/commands/subcommand_table.h"
#include "core/error.h"

namespace pelk::cli {

// A config arm: the subcommand's record and the command's context.
using ConfigArm = Result<int> (*)(const ConfigCmd& cmd, CommandContext& ctx);

// The config subcommands, one row each in help order (cli/commands/config_args.cpp).
extern const SubcommandTable<ConfigCmd, ConfigArm> kConfigRows;

Result<int> config_import(const ConfigCmd::Import& import, CommandContext& ctx);

// The runner's row: the subcommand's arm when one was given, else the configuration shown.
Result<int> run_config_command(Config& args, CommandContext& ctx);

}  // namespace pelk::cli

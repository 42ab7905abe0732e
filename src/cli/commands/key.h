// `pelk key`: the managed key pairs of the data folder's keys folder. gen, list, show and rm
// work on the folder directly; deploy is the engine's work and goes through the daemon.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/credential_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_key_command(KeyCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

// `pelk secret`: named secrets that commands use without the value ever showing on a command
// line or in output (exec --env-secret VAR=NAME, {secret:NAME} in file writes). They are kept
// under "user/NAME" beside the host secrets, which this command never shows.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/credential_args.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_secret_command(SecretCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

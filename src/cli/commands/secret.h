// `pelk secret`: named secrets that commands use without the value ever showing on a command
// line or in output (exec --env-secret VAR=NAME, {secret:NAME} in file writes). They are kept
// under "user/NAME" beside the host secrets, which this command never shows.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/credential_args.h"
#include "cli/commands/subcommand_table.h"
#include "core/error.h"

namespace pelk {
struct SecretStore;
}

namespace pelk::cli {

// A secret arm: the subcommand's record, the opened store, --json.
using SecretArm = Result<int> (*)(const SecretCmd& cmd, const SecretStore& store, bool json);

// The secret subcommands, one row each in help order (cli/commands/credential_args.cpp).
extern const SubcommandTable<SecretCmd, SecretArm> kSecretRows;

Result<int> secret_set(const SecretCmd::Set& set, const SecretStore& store, bool json);
Result<int> secret_list(const SecretCmd::List& list, const SecretStore& store, bool json);
Result<int> secret_rm(const SecretCmd::Rm& rm, const SecretStore& store, bool json);

// The runner's row: opens the store, then runs the subcommand's arm.
Result<int> run_secret_command(SecretCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

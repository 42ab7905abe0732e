// `pelk key`: the managed key pairs of the data folder's keys folder. gen, list, show and rm
// work on the folder directly; deploy is the engine's work and goes through the daemon.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/credential_args.h"
#include "cli/commands/subcommand_table.h"
#include "core/error.h"

namespace pelk {
struct SecretStore;
}

namespace pelk::cli {

// A key arm: the subcommand's record, the command's context, the secret store opened before dispatch.
using KeyArm = Result<int> (*)(const KeyCmd& cmd, const CommandContext& ctx, const SecretStore& secrets);

// The key subcommands, one row each in help order (cli/commands/credential_args.cpp).
extern const SubcommandTable<KeyCmd, KeyArm> kKeyRows;

Result<int> key_gen(const KeyCmd::Gen& gen, const CommandContext& ctx, const SecretStore& secrets);
Result<int> key_list(const KeyCmd::List& list, const CommandContext& ctx, const SecretStore& secrets);
Result<int> key_show(const KeyCmd::Show& show, const CommandContext& ctx, const SecretStore& secrets);
Result<int> key_rm(const KeyCmd::Rm& rm, const CommandContext& ctx, const SecretStore& secrets);
// Installing the key is the engine's work: one request to the daemon (or the in-process engine).
Result<int> key_deploy(const KeyCmd::Deploy& deploy, const CommandContext& ctx, const SecretStore& secrets);

// The runner's row: opens the secret store, then runs the subcommand's arm.
Result<int> run_key_command(KeyCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli

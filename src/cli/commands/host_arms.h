// The arms of `pelk host`, one per subcommand, and what they share: the two stores opened before
// dispatch, the printing of a result, the clock and the silent connection drop after a change.
#pragma once

#include <string>
#include <string_view>

#include "cli/commands/host.h"
#include "cli/commands/subcommand_table.h"
#include "store/host_store.h"
#include "store/secret_store.h"

namespace pelk::cli {

struct HostStores {
  HostStore hosts;
  SecretStore secrets;
};

// A host arm: the subcommand's record, the two stores opened before dispatch, the context.
using HostArm = Result<int> (*)(const HostCmd& cmd, const HostStores& stores, const HostCommandContext& ctx);
using HostRow = SubcommandRow<HostCmd, HostArm>;

// The host subcommands, one row each in help order (cli/commands/host_args.cpp).
extern const SubcommandTable<HostCmd, HostArm> kHostRows;

Result<int> cmd_host_add(const HostCmd::Add& add, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_edit(const HostCmd::Edit& edit, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_list(const HostCmd::List& args, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_show(const HostCmd::Show& args, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_rm(const HostCmd::Rm& args, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_prune(const HostCmd::Prune& args, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_set_password(const HostCmd::SetPassword& args, const HostStores& stores,
                                  const HostCommandContext& ctx);
Result<int> cmd_host_import(const HostCmd::Import& args, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_check_config(const HostCmd::CheckConfig& args, const HostStores& stores,
                                  const HostCommandContext& ctx);
Result<int> cmd_host_export(const HostCmd::Export& args, const HostStores& stores, const HostCommandContext& ctx);
// The three that only ask the daemon about a host's connection (the stores go unread).
Result<int> cmd_host_test(const HostCmd::Test& args, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_trust(const HostCmd::Trust& args, const HostStores& stores, const HostCommandContext& ctx);
Result<int> cmd_host_disconnect(const HostCmd::Disconnect& args, const HostStores& stores,
                                const HostCommandContext& ctx);

// The result printing rule: under --json the compact JSON text as one line, else the text with a
// closing newline added when it lacks one (an empty text prints nothing).
void print_host_result(const HostCommandContext& ctx, std::string_view json_text, std::string_view text);
void print_json_line(const HostCommandContext& ctx, std::string_view json_text);
void print_text(const HostCommandContext& ctx, std::string_view text);
void print_note(const HostCommandContext& ctx, std::string_view text);

SystemTime host_clock_now(const HostCommandContext& ctx);

// Tells a running daemon to drop its pooled connection to the host; the outcome is dropped.
void drop_pooled_connection(const HostCommandContext& ctx, std::string_view alias);

// Reads the user's secret through the context's reader; no reader is the dialog's "unavailable".
// `stdin_option` is how this command takes a piped value ("--stdin", "--password-stdin").
Result<SecretText> read_secret_value(const HostCommandContext& ctx, std::string_view prompt, bool from_stdin,
                                     std::string_view stdin_option);

// The stored names of secrets; an unreadable index counts as empty.
std::vector<std::string> secret_names_or_empty(const SecretStore& secrets);

// A key file path made absolute against the current folder, `.` and `..` resolved; the text as
// given when it cannot be made absolute.
std::string absolute_key_path(std::string_view text);

}  // namespace pelk::cli

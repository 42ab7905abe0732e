/*
 * Runs the key subcommands. run_key_command opens the secret store, finds the table row for the
 * record and hands its arm the context and the store. Generating, listing, showing and removing
 * call functions on the context's folder directly, while deploy sends one request through the
 * client. An arm returns a failure before it prints anything; otherwise it prints JSON or text, as
 * ctx.json says, and gives exit code 0.
 */
#include "cli/commands/key.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/async_arm.h"
#include "cli/render/line_printers.h"
#include "cli/render/output.h"
#include "cli/runner.h"
#include "core/json/value.h"
#include "core/protocol/host_records.h"
#include "core/protocol/request.h"
#include "core/protocol/result_codec.h"
#include "engine/daemon/client.h"
#include "engine/ssh/managed_keys.h"
#include "store/host_store.h"
#include "store/secret_store.h"

namespace pelk::cli {
namespace {

// first_line serves the text form only; JSON encodes the whole record instead.
void print_key(bool json, const KeyInfo& key, std::string_view first_line) {
  if (json) print_json_line(result_json_text(key));
  else print_text(fmt::format("{}\n{}\n", first_line, key.public_key));
}

// Gives empty text when the value is no object, or the member is absent or not a string, so an
// incomplete answer still prints, with a gap.
std::string member_text(const JsonValue& value, const char* name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Result<int> key_gen(const KeyCmd::Gen& gen, const CommandContext& ctx, const SecretStore& secrets) {
  auto key = generate_key(ctx.dir, secrets, gen.name, gen.kind);
  if (!key) return fail(key.error());
  print_key(ctx.json, *key, fmt::format("generated {} key '{}' {}", key->algorithm, key->name, key->fingerprint));
  return 0;
}

Result<int> key_list(const KeyCmd::List&, const CommandContext& ctx, const SecretStore&) {
  auto keys = list_keys(ctx.dir);
  if (!keys) return fail(keys.error());
  if (ctx.json) {
    print_json_line(result_list_json_text(*keys));
    return 0;
  }
  if (keys->empty()) {
    print_text("no keys\n");
    return 0;
  }
  std::string out;
  // The name is padded, not cut: "web" fills 16 columns and the algorithm starts at column 18,
  // while a longer name pushes the rest right.
  for (const KeyInfo& key : *keys) out += fmt::format("{:<16} {} {}\n", key.name, key.algorithm, key.fingerprint);
  print_text(out);
  return 0;
}

Result<int> key_show(const KeyCmd::Show& show, const CommandContext& ctx, const SecretStore&) {
  auto key = read_key_info(ctx.dir, show.name);
  if (!key) return fail(key.error());
  print_key(ctx.json, *key, fmt::format("{} {} {}", key->name, key->algorithm, key->fingerprint));
  return 0;
}

Result<int> key_rm(const KeyCmd::Rm& rm, const CommandContext& ctx, const SecretStore& secrets) {
  // The hosts are read before anything is removed, and a failed read stops the command, because it
  // would leave unknown whether a host still uses the key.
  auto hosts = list_saved_hosts(open_host_store(ctx.dir));
  if (!hosts) return fail(hosts.error());
  std::vector<std::string> users;
  for (const Host& host : *hosts) {
    // Collects every alias instead of stopping at the first, so that the error names all the hosts
    // to change.
    if (host.key_name && *host.key_name == rm.name) users.push_back(host.alias);
  }
  if (!users.empty()) {
    return fail(ErrorCode::Usage, fmt::format("key '{}' is used by: {}", rm.name, fmt::join(users, ", ")));
  }
  if (auto removed = remove_key(ctx.dir, secrets, rm.name); !removed) return fail(removed.error());
  print_key_removed(ctx.json, rm.name);
  return 0;
}

Result<int> key_deploy(const KeyCmd::Deploy& d, const CommandContext& ctx, const SecretStore&) {
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  const Request request{req::KeyDeploy{d.host, d.key}};
  auto answer = run_async_request(client_connect_or_start(client, request));
  if (!answer) return fail(answer.error());
  if (ctx.json) {
    print_json_value(*answer);
    return 0;
  }
  print_text(fmt::format("key {} installed on {} and verified ({})\n[hint] {}\n", member_text(*answer, "key"),
                         member_text(*answer, "host"), member_text(*answer, "fingerprint"),
                         member_text(*answer, "hint")));
  return 0;
}

Result<int> run_key_command(KeyCmd& cmd, CommandContext& ctx) {
  // Every subcommand needs a usable secret store, even those that read none.
  auto secrets = open_secret_store(ctx.dir);
  if (!secrets) return fail(secrets.error());
  return row_of(kKeyRows, cmd).arm(cmd, ctx, *secrets);
}

}  // namespace pelk::cli

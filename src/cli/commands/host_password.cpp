// `host set-password`: stores, replaces or deletes a host's login password, sudo password or key
// passphrase. The value never comes from the command line, and is wiped once stored.
#include <fmt/format.h>

#include "cli/commands/host_arms.h"
#include "cli/render/host_text.h"
#include "cli/render/line_printers.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "store/host_selector.h"

namespace pelk::cli {
namespace {

// `name` is the key in the secret store, `label` the wording for messages. The label is a view
// that owns nothing, so it must point at text that outlives the struct, as the string literals
// below do.
struct SecretKind {
  std::string name;
  std::string_view label;
};

// The order decides when both flags are set: `sudo` wins over `passphrase`. With neither, the
// login password is meant.
SecretKind secret_kind(const HostCmd::SetPassword& args) {
  if (args.sudo) return {host_sudo_secret_name(args.alias), "sudo password"};
  if (args.passphrase) return {host_passphrase_secret_name(args.alias), "key passphrase"};
  return {host_password_secret_name(args.alias), "password"};
}

}  // namespace

// The host is resolved first, so an alias that find_host refuses ends the command before any
// secret is touched. The value is asked for only once the clear branch and the unsaved-host
// refusal are behind, so nobody types a secret that is then turned down.
Result<int> cmd_host_set_password(const HostCmd::SetPassword& args, const HostStores& stores,
                                  const HostCommandContext& ctx) {
  auto host = find_host(stores.hosts, args.alias);
  if (!host) return std::unexpected(host.error());
  SecretKind kind = secret_kind(args);

  if (args.clear) {
    auto deleted = delete_secret(stores.secrets, kind.name);
    // Only a failing store is an error. When there was nothing to delete, `removed` is false, the
    // output says so and the exit code is still 0.
    if (!deleted) return std::unexpected(deleted.error());
    JsonValue value = JsonValue::object();
    value["cleared"] = deleted->removed;
    print_host_result(ctx, json_to_compact_text(value), secret_removed_text(deleted->removed, kind.label, args.alias));
    // An index error after a removal means that the secret is gone but its name is still listed.
    // That earns a note, not a failure.
    if (deleted->removed && deleted->index_error) {
      print_note(ctx, still_listed_secret_note(fmt::format("the {} for {}", kind.label, args.alias),
                                               *deleted->index_error));
    }
    return 0;
  }

  // An unsaved target's logins never read secrets stored under its name: a value stored for it
  // would only lie there unused. Clearing one stays possible.
  if (host->unsaved) {
    return fail(ErrorCode::Usage,
                fmt::format("'{}' is not a saved host, so a {} stored for it would never be used", args.alias,
                            kind.label),
                fmt::format("save it first (`pelk host add NAME --host {} --port {} --user {}`, or `pelk host import` "
                            "for a ~/.ssh/config host), then set the {} for NAME",
                            host->host, host->port, host->user, kind.label));
  }
  auto read = read_secret_value(ctx, fmt::format("{} for {}@{}: ", kind.label, host->user, host->host), args.from_stdin,
                                "--stdin");
  if (!read) return std::unexpected(read.error());
  auto stored = put_secret(stores.secrets, kind.name, read->view());
  *read = SecretText();
  // Looked at only after `*read` has been replaced, so the value is let go on the failing path
  // too.
  if (!stored) return std::unexpected(stored.error());
  // Reached only after a successful store; a failed one leaves the pooled connection as it was.
  drop_pooled_connection(ctx, args.alias);

  JsonValue value = JsonValue::object();
  // The answer carries the kind and the alias, never the value itself.
  value["stored"] = kind.label;
  value["host"] = args.alias;
  print_host_result(ctx, json_to_compact_text(value),
                    fmt::format("{} for {} stored in the {} secret store\n", kind.label, args.alias,
                                secret_backend_label(stores.secrets.backend)));
  // The value is stored at this point and only its listing failed, so the command adds a note and
  // still exits 0.
  if (stored->index_error) {
    print_note(ctx, unlisted_secret_note(fmt::format("the {} for {}", kind.label, args.alias), *stored->index_error));
  }
  return 0;
}

}  // namespace pelk::cli

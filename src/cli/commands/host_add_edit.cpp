// `host add` and `host edit`: every value is checked before the store is touched, in a fixed
// order; add may take a password and test the new host, edit drops the pooled connection when it
// changed what the connection was made with.
#include <algorithm>

#include <fmt/format.h>

#include "cli/commands/host_arms.h"
#include "cli/commands/host_jump_check.h"
#include "cli/commands/shared_args.h"
#include "cli/render/host_text.h"
#include "cli/render/line_printers.h"
#include "core/json/value.h"
#include "core/protocol/host_records.h"
#include "core/protocol/request.h"
#include "core/text/utf8.h"
#include "engine/ssh/pool.h"
#include "store/host_json.h"
#include "store/host_key_policy.h"
#include "store/host_operations.h"
#include "store/host_selector.h"
#include "store/host_validation.h"
#include "store/jump_cycle.h"

namespace pelk::cli {
namespace {

// Carries out `host add` and `host edit` on the host store. Add builds a whole `Host` from its
// arguments, saves it, then stores the password and runs the connection test if they are wanted.
// Edit first parses its values into an `EditPlan`, then applies that plan to the current record
// inside `rewrite_hosts`, and keeps the old record to compare connection settings afterwards. Both
// finish with one printed result, while side remarks go out as notes.
Host host_from_add_args(const HostAddArgs& args, std::optional<std::string> group, std::optional<std::string> expires) {
  Host host;
  host.alias = args.alias;
  host.host = args.hostname;
  host.port = args.port;
  host.user = args.user;
  if (args.key) host.key = absolute_key_path(*args.key);
  host.key_name = args.key_name;
  host.jump = args.jump;
  host.group = std::move(group);
  host.tags = args.tags;
  host.note = args.note;
  host.encoding = args.encoding;
  host.proxy_command = args.proxy_command;
  host.legacy_algos = args.legacy_algos;
  host.host_key_policy = args.host_key_policy;
  if (args.compression) host.compression = *args.compression == "yes";
  host.expires = std::move(expires);
  return host;
}

// Only informs: the new host is already saved when this runs, and nothing is removed. Two matches
// `web1` and `web2` are joined as "web1, web2", the separator being left out while `joined` is
// still empty.
void note_same_target(const HostCommandContext& ctx, const Host& host, const std::vector<Host>& saved) {
  auto others = aliases_same_as(host, saved);
  if (others.empty()) return;
  std::string joined;
  for (const auto& alias : others) joined += (joined.empty() ? "" : ", ") + alias;
  print_note(ctx, fmt::format("note: {}@{}:{} is also saved as {}; remove the stale one with `pelk host rm ALIAS`\n",
                              host.user, host.host, host.port, joined));
}

// A failed test does not undo the add. The original Error is kept and only its message is
// rewritten, so the user learns that the host exists although the command failed.
Result<int> test_added_host(const HostCommandContext& ctx, const std::string& alias) {
  Result<JsonValue> answer =
      ctx.connect_or_start ? ctx.connect_or_start(Request{req::HostTest{alias}})
                           : Result<JsonValue>(fail(ErrorCode::Daemon, "no daemon client in this process"));
  if (!answer) {
    Error error = std::move(answer.error());
    error.message = fmt::format("host '{}' was added, but the connection test failed: {}", alias, error.message);
    return std::unexpected(std::move(error));
  }
  auto result = decode_result<HostTestResult>(std::move(*answer));
  if (!result) return std::unexpected(result.error());
  print_host_result(ctx, result_json_text(*result), host_added_tested_text(alias, *result));
  return 0;
}

// Which of three things an edit does to an optional field.
template <class T>
struct FieldChange {
  // Separates "not mentioned" from "clear". For a group: {false, none} keeps the old one, {true,
  // none} removes it and {true, "ops"} sets it.
  bool given = false;
  std::optional<T> value;  // none with `given`: clear
};

// Holds what was parsed before the store is locked. `args` is borrowed, so the command's arguments
// must outlive the plan.
struct EditPlan {
  const HostEditArgs* args = nullptr;
  FieldChange<std::string> group;
  FieldChange<std::string> expires;
};

// The trimmed text only decides whether to clear: "  " gives none, but " old box " is kept with
// its blanks.
std::optional<std::string> cleared_when_blank(const std::string& text) {
  if (utf8::trim_space(text).empty()) return std::nullopt;
  return text;
}

// Only a zero-length text clears. " " is passed on as a value, so that the later field checks get
// to see it.
std::optional<std::string> cleared_when_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Changes only what the arguments mention; an absent option leaves its field alone. It does no
// checking, so the result has to pass `check_host_field_values` before it is stored.
void apply_edit(Host& host, const EditPlan& plan) {
  const HostEditArgs& a = *plan.args;
  if (a.hostname) host.host = *a.hostname;
  if (a.port) host.port = *a.port;
  if (a.user) host.user = *a.user;
  // A key file and a managed key name replace each other: setting one clears the other, so an edit
  // that names a key never leaves both on the host.
  if (a.key) {
    host.key = absolute_key_path(*a.key);
    host.key_name.reset();
  }
  if (a.key_name) {
    host.key_name = *a.key_name;
    host.key.reset();
  }
  if (a.no_key) {
    host.key.reset();
    host.key_name.reset();
  }
  if (a.jump) host.jump = *a.jump;
  if (a.no_jump) host.jump.reset();
  if (plan.group.given) host.group = plan.group.value;
  // Tags already present are not added twice. Removal runs after adding, so a tag named in both
  // lists ends up absent, even if the host had it before.
  for (const auto& tag : a.add_tag) {
    if (std::find(host.tags.begin(), host.tags.end(), tag) == host.tags.end()) host.tags.push_back(tag);
  }
  std::erase_if(host.tags, [&](const std::string& tag) {
    return std::find(a.rm_tag.begin(), a.rm_tag.end(), tag) != a.rm_tag.end();
  });
  if (a.note) host.note = cleared_when_blank(*a.note);
  if (a.encoding) host.encoding = *a.encoding;
  // "" removes it; a text of blanks is refused with the other field checks.
  if (a.proxy_command) host.proxy_command = cleared_when_empty(*a.proxy_command);
  if (a.legacy_algos) host.legacy_algos = true;
  if (a.no_legacy_algos) host.legacy_algos = false;
  if (a.host_key_policy) host.host_key_policy = cleared_when_empty(*a.host_key_policy);
  if (a.host_key_alias) host.host_key_alias = cleared_when_empty(*a.host_key_alias);
  // Three states: "yes" and "no" fix the setting for this host, and "default" empties it so that
  // config.toml decides again.
  if (a.compression) {
    if (*a.compression == "yes") host.compression = true;
    else if (*a.compression == "no") host.compression = false;
    else host.compression.reset();
  }
  if (plan.expires.given) host.expires = plan.expires.value;
}

// The edit under hosts.lock, from the read to the atomic rewrite. The edited host passes the same
// field checks a new host does, so an edit can never store a value `host add` would refuse.
Result<Host> edit_host_record(const HostStore& store, const EditPlan& plan, Host& before) {
  const std::string& alias = plan.args->alias;
  Host edited;
  auto written = rewrite_hosts(store, [&](std::vector<Host>& hosts) -> Result<void> {
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.alias == alias; });
    if (it == hosts.end()) return fail(host_not_found_message(alias, hosts));
    // The edit works on a copy, so a failed check returns with the loaded entry unchanged.
    Host changed = *it;
    apply_edit(changed, plan);
    if (auto ok = check_host_field_values(changed); !ok) return ok;
    // Only a new jump can close a loop; `--no-jump` merely takes a link away. The check uses the
    // list read for this rewrite, which may be newer than the one the caller checked.
    if (plan.args->jump) {
      if (auto acyclic = check_jump_cycle(hosts, alias, changed.jump); !acyclic) return acyclic;
    }
    // The old record must be saved before the entry is overwritten, because the caller compares it
    // with the new one.
    before = *it;
    *it = changed;
    edited = std::move(changed);
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return edited;
}

}  // namespace

// The password is asked for only after the option checks, so a bad policy, jump, expiry or group
// fails before the user types anything. The host is saved before its password, so a refused record
// leaves no secret behind.
Result<int> cmd_host_add(const HostCmd::Add& add, const HostStores& stores, const HostCommandContext& ctx) {
  const HostAddArgs& args = add.args;
  if (args.password_stdin && args.ask_password) return fail(ErrorCode::Usage, "use either --password-stdin or --ask-password");
  if (args.host_key_policy) {
    if (auto ok = check_host_key_policy(*args.host_key_policy); !ok) return std::unexpected(ok.error());
  }
  if (args.jump) {
    if (auto ok = check_jump_chain(stores.hosts, args.alias, *args.jump); !ok) return std::unexpected(ok.error());
  }
  std::optional<std::string> expires;
  if (args.expires) {
    auto parsed = parse_expires(*args.expires, host_clock_now(ctx));
    if (!parsed) return std::unexpected(parsed.error());
    expires = std::move(*parsed);
  }
  std::optional<std::string> group;
  if (args.group) {
    auto parsed = parse_group_name(*args.group);
    if (!parsed) return std::unexpected(parsed.error());
    group = std::move(*parsed);
  }
  // Wiped on every way out of `host add`.
  SecretText password;
  bool has_password = args.password_stdin || args.ask_password;
  if (has_password) {
    auto value = read_secret_value(ctx, fmt::format("Password for {}@{}: ", args.user, args.hostname), args.password_stdin,
                                   "--password-stdin");
    if (!value) return std::unexpected(value.error());
    password = std::move(*value);
  }

  Host host = host_from_add_args(args, std::move(group), std::move(expires));
  if (auto added = add_host_record(stores.hosts, host); !added) return std::unexpected(added.error());
  if (has_password) {
    auto stored = put_secret(stores.secrets, host_password_secret_name(host.alias), password.view());
    if (!stored) return std::unexpected(stored.error());
    // Here the password itself was stored and only its listing in the index failed, which is worth
    // a note but not a failed command.
    if (stored->index_error) {
      print_note(ctx, unlisted_secret_note(fmt::format("the password for {}", host.alias), *stored->index_error));
    }
  }
  auto saved = list_saved_hosts(stores.hosts);
  if (!saved) return std::unexpected(saved.error());
  note_same_target(ctx, host, *saved);

  // Each path prints one result: the saved host with `--no-test`, otherwise the outcome of the
  // test.
  if (args.no_test) {
    print_host_result(ctx, result_json_text(host), fmt::format("added host {}\n", host.alias));
    return 0;
  }
  return test_added_host(ctx, host.alias);
}

// Values are parsed before `edit_host_record` runs, so a bad expiry or group is reported without
// starting a rewrite.
Result<int> cmd_host_edit(const HostCmd::Edit& edit, const HostStores& stores, const HostCommandContext& ctx) {
  const HostEditArgs& args = edit.args;
  if (args.jump) {
    if (auto ok = check_jump_chain(stores.hosts, args.alias, *args.jump); !ok) return std::unexpected(ok.error());
  }
  // An empty policy is the request to remove it, so there is no policy name to check.
  if (args.host_key_policy && !args.host_key_policy->empty()) {
    if (auto ok = check_host_key_policy(*args.host_key_policy); !ok) return std::unexpected(ok.error());
  }
  EditPlan plan{.args = &args};
  if (args.expires) {
    // `given` is set even for blank text: `--expires ""` skips the parser, leaves `value` empty
    // and so clears the date in `apply_edit`.
    plan.expires.given = true;
    if (!utf8::trim_space(*args.expires).empty()) {
      auto parsed = parse_expires(*args.expires, host_clock_now(ctx));
      if (!parsed) return std::unexpected(parsed.error());
      plan.expires.value = std::move(*parsed);
    }
  }
  if (args.group) {
    auto parsed = parse_group_name(*args.group);
    if (!parsed) return std::unexpected(parsed.error());
    plan.group = {true, std::move(*parsed)};
  }
  Host before;
  auto edited = edit_host_record(stores.hosts, plan, before);
  if (!edited) return std::unexpected(edited.error());
  // A note, tags, an encoding or an expiry date change nothing the connection depends on (the
  // pool's own reuse rule): the next command keeps the connection it has. Otherwise a running
  // daemon drops connections made with the old settings, and none is started for it.
  if (!(connection_snapshot(before) == connection_snapshot(*edited))) drop_pooled_connection(ctx, args.alias);
  print_host_result(ctx, result_json_text(*edited), fmt::format("updated host {}\n", args.alias));
  return 0;
}

}  // namespace pelk::cli

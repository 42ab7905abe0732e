// `host list` and `host show`: local reads of hosts.toml and of the names of stored secrets,
// never a secret value and never the network.
#include "cli/commands/host_list.h"

#include <algorithm>

#include "cli/commands/host_arms.h"
#include "cli/commands/shared_args.h"
#include "cli/render/host_text.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "store/host_json.h"
#include "store/host_selector.h"
#include "store/host_text.h"

namespace pelk::cli {
namespace {

// Only `text` is folded here, so `query` has to arrive lower-cased: "Web-01" is found by "web" but
// not by "Web". An empty query is found in any text, as the search then succeeds at position 0.
bool lower_contains(std::string_view text, const std::string& query) {
  return unicode_lower(text).find(query) != std::string::npos;
}

// Each field is searched on its own, so a query can't match across the end of one and the start of
// the next. The group is the effective one, the same value the JSON row shows, and optional fields
// that are unset are skipped.
bool matches_query(const Host& host, const std::string& query) {
  if (lower_contains(host.alias, query) || lower_contains(host.host, query) || lower_contains(host.user, query) ||
      lower_contains(effective_group(host), query)) {
    return true;
  }
  if (host.note && lower_contains(*host.note, query)) return true;
  if (host.facts) {
    if (host.facts->os_pretty && lower_contains(*host.facts->os_pretty, query)) return true;
    if (host.facts->hostname && lower_contains(*host.facts->hostname, query)) return true;
  }
  return std::any_of(host.tags.begin(), host.tags.end(), [&](const std::string& t) { return lower_contains(t, query); });
}

}  // namespace

std::vector<Host> filter_hosts_for_list(std::vector<Host> hosts, const std::optional<std::string>& group,
                                        const std::optional<std::string>& tag, const std::optional<std::string>& query) {
  // The predicate answers true for a host to drop. An unset filter drops nothing and the set ones
  // add up: a host stays only if it passes them all.
  std::erase_if(hosts, [&](const Host& host) {
    if (group && !group_matches(effective_group(host), *group)) return true;
    // Tags compare exactly, case included: the filter "prod" drops a host tagged only "Prod",
    // though the query "prod" would find it.
    if (tag && std::find(host.tags.begin(), host.tags.end(), *tag) == host.tags.end()) return true;
    return query && !matches_query(host, *query);
  });
  return hosts;
}

// `all_hosts` is the unfiltered list, so `same_as` can still name a host that the filters left out
// of `listed`.
JsonValue collect_host_columns(const std::vector<Host>& listed, const std::vector<std::string>& secret_names,
                               const std::vector<Host>& all_hosts, SystemTime now) {
  JsonValue rows = JsonValue::array();
  for (const auto& host : listed) {
    JsonValue row = result_to_value(host);
    row["group"] = effective_group(host);
    row["auth"] = auth_mode_label(host, secret_names);
    // `expired` and `same_as` are left out rather than written as false or empty, so a reader of
    // the JSON has to take a missing member as "no".
    if (host_is_expired(host, now)) row["expired"] = true;
    auto same = aliases_same_as(host, all_hosts);
    if (!same.empty()) row["same_as"] = same;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<int> cmd_host_list(const HostCmd::List& args, const HostStores& stores, const HostCommandContext& ctx) {
  auto saved = list_saved_hosts(stores.hosts);
  if (!saved) return std::unexpected(saved.error());
  // Counted before the list is moved into the filter below; the text output gets this full count
  // beside the filtered hosts.
  std::size_t total = saved->size();
  // The group list of every saved host: headings show once it holds two groups or more.
  std::size_t group_count = distinct_group_names(*saved).size();
  std::optional<std::string> group;
  if (args.group) {
    auto canonical = canonical_group_name(*args.group);
    if (!canonical) return std::unexpected(canonical.error());
    group = std::move(*canonical);
  }
  std::optional<std::string> query;
  // Folded once here because the matching lower-cases only the host's side.
  if (args.query) query = unicode_lower(*args.query);

  auto listed = order_hosts_by_group(filter_hosts_for_list(std::move(*saved), group, args.tag, query));
  auto names = secret_names_or_empty(stores.secrets);
  // The first list was moved into the filter, so the full set is loaded again for the `same_as`
  // comparison.
  auto all = list_saved_hosts(stores.hosts);
  if (!all) return std::unexpected(all.error());
  // One clock reading serves the whole listing, so every host's expiry is judged against the same
  // instant.
  SystemTime now = host_clock_now(ctx);
  if (ctx.json) {
    print_json_line(ctx, json_to_compact_text(collect_host_columns(listed, names, *all, now)));
  } else {
    print_text(ctx, host_list_text(total, listed, group_count, names, *all, now));
  }
  return 0;
}

Result<int> cmd_host_show(const HostCmd::Show& args, const HostStores& stores, const HostCommandContext& ctx) {
  auto host = find_host(stores.hosts, args.alias);
  if (!host) return std::unexpected(host.error());
  auto names = secret_names_or_empty(stores.secrets);
  // Answers from the list of secret names alone; no secret is opened to fill the three `*_stored`
  // members, which are present in the JSON whether true or false.
  auto stored = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (ctx.json) {
    JsonValue value = result_to_value(*host);
    value["password_stored"] = stored(host_password_secret_name(args.alias));
    value["sudo_password_stored"] = stored(host_sudo_secret_name(args.alias));
    value["passphrase_stored"] = stored(host_passphrase_secret_name(args.alias));
    value["auth"] = auth_mode_label(*host, names);
    print_json_line(ctx, json_to_compact_text(value));
  } else {
    print_text(ctx, host_details_text(*host, names, host_clock_now(ctx)));
  }
  return 0;
}

}  // namespace pelk::cli

// Host names and selectors ("web", "web,db", "@group", "@tag", "@all", "user@host:port", an
// OpenSSH config name) turned into Host records, with did-you-mean suggestions; and the group
// names: their rules, which hosts a group covers, and the order groups are listed in.
#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/host.h"
#include "store/host_store.h"

namespace pelk {

// Builds an unsaved host for a name that no saved alias matches (find_unsaved_host in use):
// nothing when the name is no such host, an error when the config behind it cannot be read.
using UnsavedHostLookup = std::function<Result<std::optional<Host>>(std::string_view name)>;

// One host: a saved alias (exact), else an unsaved target or config host; NOT_FOUND with
// suggestions otherwise. Reads hosts.toml without the lock.
Result<Host> find_host(const HostStore& store, std::string_view name);
Result<std::vector<Host>> resolve_host_selector(const HostStore& store, std::string_view selector);

// The same over hosts already loaded, with the unsaved lookup given.
Result<Host> find_host_in(const std::vector<Host>& saved, std::string_view name, const UnsavedHostLookup& unsaved);
Result<std::vector<Host>> resolve_host_selector_in(const std::vector<Host>& saved, std::string_view selector,
                                                   const UnsavedHostLookup& unsaved);

// NOT_FOUND "unknown host alias '{}'" with up to three near aliases; no hint.
Error host_not_found_message(std::string_view name, const std::vector<Host>& saved);

// The normalised group, nothing for the default group, or USAGE for a bad group text.
Result<std::optional<std::string>> parse_group_name(std::string_view text);
// As parse_group_name, with the default group spelled "default".
Result<std::string> canonical_group_name(std::string_view text);

// Whether the effective group `group` lies at or below the group `name`.
bool group_matches(std::string_view group, std::string_view name);
// The group order: "default" first, then by '/'-separated segments in byte order, a parent
// directly before its subgroups.
std::strong_ordering compare_group_names(std::string_view a, std::string_view b);
// The effective groups of the hosts, each once, in group order.
std::vector<std::string> distinct_group_names(const std::vector<Host>& hosts);
// The hosts by their groups in group order, store order kept inside each group (the `host list`
// order).
std::vector<Host> order_hosts_by_group(std::vector<Host> hosts);

}  // namespace pelk

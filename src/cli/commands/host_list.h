// What `host list` shows: which saved hosts pass its filters and the JSON row of each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/value_fwd.h"
#include "core/time.h"
#include "store/host.h"

namespace pelk::cli {

// The hosts, in their order, whose group lies at or below `group` (a canonical name), that carry
// the tag exactly, and whose alias, address, user, group, note, OS name, learned host name or a
// tag contains `query` (already lower-cased) in Unicode lower case.
std::vector<Host> filter_hosts_for_list(std::vector<Host> hosts, const std::optional<std::string>& group,
                                        const std::optional<std::string>& tag, const std::optional<std::string>& query);

// Per host its JSON object with `group`, `auth`, and `expired` and `same_as` where they apply.
JsonValue collect_host_columns(const std::vector<Host>& listed, const std::vector<std::string>& secret_names,
                               const std::vector<Host>& all_hosts, SystemTime now);

}  // namespace pelk::cli

// One MCP tool call turned into work: `pelk_hosts` read from the host store here, every other tool
// checked against its catalogue schema and rewritten into the one daemon request the command line
// would send for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "store/data_dir.h"

namespace pelk::mcp {

// `pelk_hosts`: the canonical group to keep, none for every host.
struct HostsListing {
  std::optional<std::string> group;
};

using ToolPlan = std::variant<HostsListing, Request>;

// Where a `pelk_exec` call without an id gets its fresh one.
using NewOperationId = std::function<std::string()>;

// The checks and rewrites of one call, with no I/O: USAGE errors (no hint) name what is wrong.
Result<ToolPlan> plan_mcp_tool(std::string_view name, JsonValue arguments, const NewOperationId& new_id);

// {"hosts":[...]}: the saved hosts in store order, each with its group text ("default" when unset).
Result<JsonValue> list_hosts_for_tool(const DataDir& dir, const HostsListing& listing);

}  // namespace pelk::mcp

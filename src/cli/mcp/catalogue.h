// The five MCP tools as one fixed JSON array: what `tools/list` announces and the one source of
// the argument rules the tool-call translator enforces.
#pragma once

#include <string_view>
#include <vector>

#include "core/json/value_fwd.h"

namespace pelk::mcp {

// Built afresh on every call; identical every time.
JsonValue mcp_tool_catalogue();

// {"type":"object","properties":...,"required":[...],"additionalProperties":false}
JsonValue object_schema(JsonValue properties, const std::vector<std::string_view>& required);

}  // namespace pelk::mcp

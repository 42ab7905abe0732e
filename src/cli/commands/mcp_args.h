// `pelk mcp`: the MCP server takes no arguments of its own, but it is a command like the others,
// with a definition and a reader for the command table.
#pragma once

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

struct Mcp {
  bool operator==(const Mcp&) const = default;
};

extern const CommandSpec kMcpCommand;

Result<Mcp> mcp_from_matches(Matches& m);

}  // namespace pelk::cli

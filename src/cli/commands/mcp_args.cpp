/*
 * Defines the mcp command and a reader that ignores the matches and succeeds.
 */
#include "cli/commands/mcp_args.h"

namespace pelk::cli {

constinit const CommandSpec kMcpCommand{
    .name = "mcp", .about = "Serve a small typed MCP interface over stdin/stdout (no listener)"};

Result<Mcp> mcp_from_matches(Matches&) { return Mcp{}; }

}  // namespace pelk::cli

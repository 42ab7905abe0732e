// `pelk mcp`: hands the process to the MCP server on standard input and output.
#pragma once

#include "cli/command_context.h"
#include "cli/commands/mcp_args.h"

namespace pelk::cli {

Result<int> run_mcp_arm(Mcp& args, CommandContext& ctx);

}  // namespace pelk::cli

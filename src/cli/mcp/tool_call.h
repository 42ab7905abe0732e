// One accepted `tools/call`: run the tool, shape its outcome into the MCP tool result (the outcome
// as structured content, the same as one text block, and whether the tool failed), write it.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"

namespace pelk {
struct ClientContext;
}

namespace pelk::mcp {

struct McpOutput;

// True when an answer says the remote work failed: an error, a non-zero exit code, a time-out, a
// cancel, an unknown outcome or a failed operation state (output that could not be saved is no
// failure of the command).
bool mcp_result_is_error(const JsonValue& value);

// {"content":[{"type":"text","text":...}],"structuredContent":...,"isError":...}
JsonValue shape_tool_result(const Result<JsonValue>& outcome);

// The whole call: the host listing, or the request's answer from the daemon (or the in-process
// engine under --no-daemon), unchanged.
asio::awaitable<Result<JsonValue>> call_mcp_tool(std::string name, JsonValue arguments, ClientContext& client);

// The task of one call: answers by itself through `output`; a failed write drops the answer.
asio::awaitable<void> run_mcp_tool_call(JsonValue id, JsonValue params, std::shared_ptr<ClientContext> client,
                                        std::shared_ptr<McpOutput> output);

}  // namespace pelk::mcp

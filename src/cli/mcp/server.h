// `pelk mcp`: JSON-RPC 2.0 on standard input and output, one message per line. The loop answers
// initialize, ping and tools/list itself and runs each tools/call as a task of its own, so slow
// remote work never holds up the reading of further requests.
#pragma once

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/async/mutex.h"
#include "core/error.h"
#include "core/json/value_fwd.h"

namespace pelk {
struct ClientContext;
}

namespace pelk::mcp {

inline constexpr std::size_t kMaxLineBytes = 8388608;  // the line feed included
inline constexpr std::size_t kMaxCallsInFlight = 32;

// Standard output behind one lock: each holder writes one whole line and lets go.
struct McpOutput {
  int fd = 1;
  async::Mutex lock;
  // Set when the server stops on an error: calls still running then write nothing.
  std::atomic<bool> stopped{false};
};

// Writes the compact JSON text of `message` and one LF as one buffer; IO on a failed or empty write.
asio::awaitable<Result<void>> write_mcp_message(McpOutput& output, const JsonValue& message);

// Serves until `input_fd` ends and every call has answered; USAGE when a line has no LF or is
// over the limit, IO when reading or the loop's own writing fails. On an error the calls still
// in flight write nothing more.
asio::awaitable<Result<void>> serve_mcp_stdio(std::shared_ptr<ClientContext> client, int input_fd = 0,
                                              int output_fd = 1);

}  // namespace pelk::mcp

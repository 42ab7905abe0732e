#include "cli/commands/mcp.h"

#include <memory>

#include "cli/async_arm.h"
#include "cli/mcp/server.h"
#include "engine/daemon/client.h"

namespace pelk::cli {
namespace {

asio::awaitable<Result<int>> serve(std::shared_ptr<ClientContext> client) {
  auto serving = mcp::serve_mcp_stdio(std::move(client));
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(std::move(served.error()));
  co_return 0;
}

}  // namespace

Result<int> run_mcp_arm(Mcp& /*args*/, CommandContext& ctx) {
  // The server reads its input on a blocking thread for its whole life and runs up to 32 calls
  // at once: it needs the full run time, not the one-request client's.
  size_run_time(true);
  auto client = std::make_shared<ClientContext>();
  client->dir = ctx.dir;
  client->no_daemon = ctx.no_daemon;
  return run_async_arm(serve(std::move(client)));
}

}  // namespace pelk::cli

/*
 * Wraps a plain or a pooled connection in the two callbacks of a ChannelSource, each holding its
 * own copy of the connection pointer.
 */
#include "engine/ssh/channel_source.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "engine/ssh/connection.h"
#include "engine/ssh/pool_channel.h"

namespace pelk {

ChannelSource channel_source(std::shared_ptr<ssh::Connection> connection) {
  ChannelSource source;
  // This lambda is a coroutine that reads its capture after it starts, so the ChannelSource must
  // outlive the returned awaitable.
  source.open = [connection]() -> asio::awaitable<Result<ssh::Channel>> {
    auto channel = co_await connection->open_session();
    if (!channel) co_return fail(ErrorCode::Connect, fmt::format("open channel: {}", channel.error().message));
    co_return std::move(*channel);
  };
  source.closed = [connection] { return connection->closed(); };
  return source;
}

ChannelSource channel_source(PooledConnectionPtr connection, async::Deadline call_deadline) {
  ChannelSource source;
  // Shared, so copies of `open` use one flag: the first exchange yields true and takes
  // `call_deadline`, later ones yield false.
  auto first = std::make_shared<std::atomic<bool>>(true);
  source.open = [connection, call_deadline, first]() {
    return open_session_channel(connection, first->exchange(false) ? call_deadline : std::nullopt);
  };
  source.closed = [connection] { return connection->closed(); };
  return source;
}

}  // namespace pelk

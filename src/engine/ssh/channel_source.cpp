#include "engine/ssh/channel_source.h"

#include <fmt/format.h>

#include "engine/ssh/connection.h"
#include "engine/ssh/pool_channel.h"

namespace pelk {

ChannelSource channel_source(std::shared_ptr<ssh::Connection> connection) {
  ChannelSource source;
  source.open = [connection]() -> asio::awaitable<Result<ssh::Channel>> {
    auto channel = co_await connection->open_session();
    if (!channel) co_return fail(ErrorCode::Connect, fmt::format("open channel: {}", channel.error().message));
    co_return std::move(*channel);
  };
  source.closed = [connection] { return connection->closed(); };
  return source;
}

ChannelSource channel_source(PooledConnectionPtr connection) {
  ChannelSource source;
  source.open = [connection]() { return open_session_channel(connection); };
  source.closed = [connection] { return connection->closed(); };
  return source;
}

}  // namespace pelk

#include "engine/ssh/pool_channel.h"

#include <string_view>

#include <fmt/format.h>

#include "engine/ssh/connection.h"
#include "engine/ssh/ssh_prefix.h"

namespace pelk {
namespace {

Error chain_full_error(const PooledConnection& conn) {
  return Error{ErrorCode::Busy,
               fmt::format("'{}' refuses more channels: {} connections are open and each is full (sshd MaxSessions)",
                           conn.alias, kMaxChainedConnections),
               "close idle sessions (`pelk session list`, `session close`) or let running jobs finish, then retry"};
}

// The live next connection of the chain, connecting it when there is none or it died.
// A wait that is abandoned (the request went away) answers `refused`.
asio::awaitable<Result<PooledConnectionPtr>> next_connection(PooledConnection& conn, Error refused) {
  auto guard = co_await conn.next_lock.lock();
  if (!guard) co_return fail(std::move(refused));
  if (conn.next && !conn.next->closed()) co_return conn.next;
  auto made = co_await (*conn.reconnect)();
  if (!made) co_return fail(made.error());
  PooledConnectionPtr next = *made;
  next->reconnect = conn.reconnect;
  next->index = conn.index + 1;
  conn.next = next;  // a dead predecessor in this place goes now
  co_return next;
}

}  // namespace

asio::awaitable<Result<ssh::Channel>> open_session_channel(PooledConnectionPtr conn) {
  // Iterative along the chain: each step holds only the connection it stands on.
  for (;;) {
    touch_connection_last_used(*conn);
    Result<ssh::Channel> channel = fail(ErrorCode::SessionClosed, "ssh: connection closed");
    if (conn->handle) channel = co_await conn->handle->open_session();
    if (channel) co_return std::move(*channel);
    Error refused{ErrorCode::Connect,
                  fmt::format("open channel on '{}': {}", conn->alias, without_ssh_prefix(channel.error().message)),
                  std::nullopt};
    if (!conn->reconnect) co_return fail(std::move(refused));
    bool last = conn->index + 1 >= kMaxChainedConnections;
    if (conn->closed()) {
      if (last) co_return fail(std::move(refused));
    } else if (last) {
      co_return fail(chain_full_error(*conn));
    }
    auto next = co_await next_connection(*conn, refused);
    if (!next) co_return fail(next.error());
    conn = std::move(*next);
  }
}

}  // namespace pelk

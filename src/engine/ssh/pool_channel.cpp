#include "engine/ssh/pool_channel.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/environment_seconds.h"
#include "engine/ssh/connection.h"
#include "engine/ssh/ssh_prefix.h"

namespace pelk {
namespace {

using Millis = std::chrono::milliseconds;

Error chain_full_error(const PooledConnection& conn) {
  return Error{ErrorCode::Busy,
               fmt::format("'{}' refuses more channels: {} connections are open and each is full (sshd MaxSessions)",
                           conn.alias, kMaxChainedConnections),
               "close idle sessions (`pelk session list`, `session close`) or let running jobs finish, then retry"};
}

// "5s": whole seconds, rounded, at least 1.
std::string seconds_text(Millis wait) {
  return fmt::format("{}s", std::max<std::int64_t>(1, (wait.count() + 500) / 1000));
}

std::string retry_hint(const PooledConnection& conn) {
  return fmt::format("retry: the next call connects anew; `pelk host test {}` tells whether the host answers",
                     conn.alias);
}

Error unanswered_error(const PooledConnection& conn, Millis wait) {
  return Error{ErrorCode::Timeout,
               fmt::format("host {} did not answer opening a channel within {}", conn.alias, seconds_text(wait)),
               retry_hint(conn)};
}

// The connection ended for a time-out while this open waited: the keepalives found the server
// silent and ended it.
Error stopped_answering_error(const PooledConnection& conn, const Error& reason) {
  return Error{ErrorCode::Timeout,
               fmt::format("host {} stopped answering: {}", conn.alias, without_ssh_prefix(reason.message)),
               retry_hint(conn)};
}

// The live next connection of the chain, connecting it when there is none or it died.
// A wait that is abandoned (the request went away) answers `refused`.
asio::awaitable<Result<PooledConnectionPtr>> next_connection(PooledConnection& conn, Error refused) {
  auto guard = co_await conn.next_lock.lock();
  if (!guard) co_return fail(std::move(refused));
  if (conn.next && conn.next->usable()) co_return conn.next;
  auto made = co_await (*conn.reconnect)();
  if (!made) co_return fail(made.error());
  PooledConnectionPtr next = *made;
  next->reconnect = conn.reconnect;
  next->index = conn.index + 1;
  conn.next = next;  // a dead or retired one in this place goes once its holders let go
  co_return next;
}

}  // namespace

Millis channel_open_limit() {
  if (auto secs = environment_seconds("PELK_CHANNEL_OPEN_SECS", 6)) return *secs;
  return kChannelOpenLimit;
}

Millis channel_open_wait(async::Deadline call_deadline, async::Clock::time_point now, Millis limit) {
  Millis wait = limit;
  if (call_deadline) {
    const auto left = *call_deadline > now ? std::chrono::duration_cast<Millis>(*call_deadline - now) : Millis(0);
    wait = std::min(wait, left);
  }
  return std::max<Millis>(wait, kChannelOpenFloor);
}

asio::awaitable<Result<ssh::Channel>> open_session_channel(PooledConnectionPtr conn, async::Deadline call_deadline) {
  // Iterative along the chain: each step holds only the connection it stands on.
  for (;;) {
    touch_connection_last_used(*conn);
    Result<ssh::Channel> channel = fail(ErrorCode::SessionClosed, "ssh: connection closed");
    const bool was_open = !conn->closed();
    if (conn->handle) {
      const auto now = async::Clock::now();
      const Millis wait = channel_open_wait(call_deadline, now, channel_open_limit());
      const std::uint64_t heard = conn->handle->traffic().bytes_in;
      channel = co_await conn->handle->open_session(now + wait);
      if (!channel && ssh::is_unanswered_open(channel.error())) {
        // Nothing at all from the server since the open was asked: it stopped answering, maybe for
        // good, maybe for a while. New calls get a connection of their own from now on; the
        // sessions, forwards and copies on this one keep it, and carry on if the server comes back
        // (the keepalives end it if it does not). Set before this call answers, so no later
        // acquire can still hand it out.
        if (conn->handle->traffic().bytes_in == heard) conn->retired = true;
        co_return fail(unanswered_error(*conn, wait));
      }
    }
    if (channel) co_return std::move(*channel);
    if (was_open && channel.error().code == ErrorCode::Timeout) {
      co_return fail(stopped_answering_error(*conn, channel.error()));
    }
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

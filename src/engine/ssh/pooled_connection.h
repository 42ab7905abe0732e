// One open, authenticated SSH connection as the engine keeps and shares it: the connection
// pool stores it per host, requests hold shares of it while they work, jump hops carry other
// connections over it, and the channel opener grows it into a short chain when the server
// refuses more channels (pool_channel.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/mutex.h"
#include "core/error.h"
#include "engine/ssh/host_key_verify.h"

namespace pelk {

namespace ssh {
class Connection;
}

class RemoteForwards;  // client_events.h
struct PooledConnection;
using PooledConnectionPtr = std::shared_ptr<PooledConnection>;
using PoolClock = std::chrono::steady_clock;

// Opens one more connection to the host a pooled connection was made for, with the same host
// record, request context and hop; logs nothing and touches no pool slot. The pool makes one
// per stored connection and the chain shares it.
using PoolConnectThunk = std::shared_ptr<const std::function<asio::awaitable<Result<PooledConnectionPtr>>()>>;

struct PooledConnection {
  // What the connect learned; fixed once the connector returns the record.
  std::string alias;
  std::string auth;  // the label of the method that logged in: "publickey(agent)", "password", ...
  std::optional<std::string> banner;
  PoolClock::time_point created = PoolClock::now();
  std::optional<HostKeyOutcome> host_key_outcome;
  std::shared_ptr<ssh::Connection> handle;
  std::uint64_t connect_ms = 0;
  std::uint64_t auth_ms = 0;
  // The remote forwards registered on this connection: their routes, which the forwarded-tcpip
  // channels the server opens follow, and the counts those channels gather.
  std::shared_ptr<RemoteForwards> remote_forwards;

  // Set by the pool before the record is shared.
  PooledConnectionPtr via;  // the hop this connection runs over, kept alive as long as this one
  PoolConnectThunk reconnect;
  std::uint64_t index = 0;  // 0 for the pooled connection, 1 for its `next`, ...

  // The trust-on-first-use notice is handed out once per connection.
  std::atomic<bool> host_key_notice_taken{false};

  // Set once a call gave up on the server (it sent nothing while a channel open waited). The pool
  // and the chain hand the connection to no new call, but it is not closed: a session's shell, a
  // forward or a copy that holds it keeps it, and goes on when the server answers again. It ends
  // when its last holder lets go, or when the keepalives find the server gone.
  std::atomic<bool> retired{false};

  // The next connection of the chain, behind a lock held across the connect that fills it, so
  // two requests that overflow together make one new connection.
  mutable async::Mutex next_lock;
  PooledConnectionPtr next;  // read and written only under next_lock

  mutable std::mutex last_used_mutex;
  PoolClock::time_point last_used = created;

  // True once the SSH session has ended (or when there is none); never waits.
  bool closed() const;
  // Open and not retired: a connection the pool or the chain may hand to a new call.
  bool usable() const;
};

void touch_connection_last_used(PooledConnection& conn);
// `now` minus last_used; zero when the clock reads earlier.
PoolClock::duration connection_idle_time(const PooledConnection& conn, PoolClock::time_point now = PoolClock::now());
// Whole seconds since `created`; 0 when the clock reads earlier.
std::uint64_t connection_age_secs(const PooledConnection& conn, PoolClock::time_point now = PoolClock::now());
// 1 plus the connections reached along `next`; a link whose lock is busy is not followed.
std::uint64_t count_chained_connections(const PooledConnection& conn);
// The one-time notice of a host key first seen (and trusted) while this connection was made:
// the first caller gets it, later callers nothing.
std::optional<std::string> host_key_notice(PooledConnection& conn);

}  // namespace pelk

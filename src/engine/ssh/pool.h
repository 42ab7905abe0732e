// The connection pool: one authenticated SSH connection per host for the life of the engine,
// so every request after the first runs its channels on a connection that is already open.
// Connects are single-flight per host, jump hops are pooled connections of their own, idle and
// dead connections are swept by the daemon's housekeeping, and every connect attempt and drop
// is written to the event log (`connect`, `conn_drop`).
//
// Usage:
//
//   auto pool = std::make_shared<ConnectionPool>(PoolOptions{.data_dir = dir, .connector = connect});
//   auto conn = co_await pool->acquire("web");          // connects or reuses
//   if (!conn) co_return fail(conn.error());
//   auto ch = co_await open_session_channel(*conn);     // pool_channel.h
//   ...
//   co_await pool->sweep_idle(PoolClock::now(), 900s);  // housekeeping, every 30 s
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/host_records.h"
#include "engine/ssh/pooled_connection.h"
#include "store/data_dir.h"
#include "store/host.h"

namespace pelk {

// Opens one new, authenticated connection to `host` (its jump already resolved), over `hop`
// when given, and returns its record with alias, auth, banner, host-key outcome, handle and
// timings filled in. It logs nothing; the pool sets `via`, `reconnect` and `index`.
using PoolConnector =
    std::function<asio::awaitable<Result<PooledConnectionPtr>>(const Host& host, PooledConnectionPtr hop)>;

// Where events go: log_event (core/log/event_log.h) unless a test catches them.
using PoolEventSink = std::function<void(std::string_view event, JsonValue fields)>;

struct PoolOptions {
  DataDir data_dir;  // hosts.toml is read here on every acquire
  PoolConnector connector;
  // Where the host store is read and written (file I/O under a lock file); none: inline.
  std::optional<asio::any_io_executor> blocking;
  PoolEventSink log;  // empty: log_event
};

// Why a connection left the pool, as the `conn_drop` event says.
enum class DropReason : std::uint8_t { Requested, Idle, Closed };

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The entry for all remote work: the host's pooled connection, reused while it is open, not
  // retired (pooled_connection.h), and was made with the same host settings over the same hop,
  // else a new one.
  asio::awaitable<Result<PooledConnectionPtr>> acquire(std::string name);

  // The hop connection a connection to `host` runs over (none without a jump), for callers that
  // connect on their own (host trust, key deployment); `chain` holds the names on the way.
  asio::awaitable<Result<PooledConnectionPtr>> jump_connection(Host host, std::vector<std::string> chain);

  // Removes the host's pooled connections (its own and every hop entry of that name), logging
  // `conn_drop` "requested" for each. The connections are not closed: requests that hold them
  // finish their work, and each ends when its last holder lets go. Gives how many it removed.
  asio::awaitable<std::size_t> disconnect(std::string alias);

  // For a request that saw a connection error: removes the host's entries whose session has
  // ended (`conn_drop` "closed"), and leaves a live connection pooled, so one request's error
  // never takes the connection away from the others still using it.
  asio::awaitable<void> drop_if_closed(std::string alias);

  // The open connections for daemon_status, by alias; slots busy for 100 ms are left out.
  asio::awaitable<std::vector<PoolConnectionRow>> list(PoolClock::time_point now = PoolClock::now());

  // The housekeeping sweep: drops connections whose session ended, and those idle for longer
  // than `idle_limit` (or retired, however briefly idle) that nothing but the pool holds; unlinks
  // a dead or retired chained connection. Never waits for a slot that is busy.
  asio::awaitable<void> sweep_idle(PoolClock::time_point now, PoolClock::duration idle_limit);

  // At shutdown: empties every slot it can take without waiting and closes those connections
  // and their chains.
  void close_all();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_for(const std::string& key);
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> slots_matching(std::string_view alias);
  std::vector<std::shared_ptr<Slot>> all_slots();
  asio::awaitable<Result<PooledConnectionPtr>> get_or_connect(std::string name, std::vector<std::string> chain,
                                                              std::optional<std::string> via_override);
  asio::awaitable<Result<Host>> resolve(std::string name);
  asio::awaitable<void> record_success(Host host);
  void log_drop(const PooledConnection& conn, DropReason reason, PoolClock::time_point now);

  PoolOptions options_;
  std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// The host record fields a pooled connection depends on: `tags`, `note`, `encoding`, `facts`
// and `expires` cleared, so editing those keeps the connection.
Host connection_snapshot(const Host& host);

// The fields of a `conn_drop` event: host, reason, age_secs, idle_secs.
JsonValue build_conn_drop_fields(const PooledConnection& conn, DropReason reason,
                                 PoolClock::time_point now = PoolClock::now());

// The hint a failed connect to a saved host gets from its history (last success, address
// change, expiry), joined after the error's own hint; `error` unchanged when it does not apply.
Error add_history_hint(Error error, const Host& host, std::chrono::system_clock::time_point now);

// "2026-10-30 11:39": the first 16 bytes of an RFC 3339 time, "T" as a space.
std::string short_timestamp(std::string_view rfc3339);

}  // namespace pelk

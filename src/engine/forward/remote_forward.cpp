/*
 * Registers a listener on the remote server, keeps it registered across lost connections and takes
 * it down again. The first registration fills the slot and then starts a watch coroutine, which
 * polls the slot and registers again through the pool once the connection has closed. The watch
 * and a stop can run at the same time; they meet through the task's aborted flag and the slot's
 * mutex. A stop therefore has to abort the task before it empties the slot.
 */
#include "engine/forward/remote_forward.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/ssh/client_events.h"
#include "engine/ssh/connection.h"
#include "engine/ssh/pool.h"
#include "engine/ssh/ssh_prefix.h"

namespace pelk {
namespace {

// State of one watch task, kept alive by its coroutine and by a pending cancel. The timer is built
// from the strand, so the strand must stay declared before it. Waits and cancels both run on that
// strand, because an asio timer may not be used from two threads at once.
struct Watch {
  explicit Watch(asio::any_io_executor io) : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::shared_ptr<ConnectionPool> pool;
  std::string host;
  ForwardSpec spec;
  std::shared_ptr<ForwardStats> stats;
  std::shared_ptr<ListenerSlot> slot;
  std::shared_ptr<ForwardTask> task;
  RemoteWatchTiming timing;
};

ForwardKey key_of(const ForwardSpec& spec) { return ForwardKey{spec.bind_addr, spec.bind_port}; }

// Takes the listener down on `connection`: its route first, then the server's listener.
asio::awaitable<void> cancel_listener(PooledConnectionPtr connection, ForwardSpec spec) {
  if (connection->remote_forwards) connection->remote_forwards->remove(key_of(spec));
  if (!connection->handle) co_return;
  auto cancelling = connection->handle->cancel_tcpip_forward(spec.bind_addr, spec.bind_port);
  co_await std::move(cancelling);
}

asio::awaitable<void> pause_on_watch_timer(Watch& w, std::chrono::milliseconds d) {
  w.timer.expires_after(d);
  // A cancelled wait ends here as an error code instead of an exception. It is dropped, since the
  // loop checks the aborted flag itself.
  std::error_code ec;
  auto waiting = w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(waiting);
}

bool slot_live(ListenerSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.connection && !slot.connection->closed();
}

// Each pass either sleeps while the connection is open or makes one attempt to register again. A
// closed connection is noticed only at the next check, so with the default timing up to about 2
// seconds late.
asio::awaitable<void> watch_remote_forward(std::shared_ptr<Watch> w) {
  auto backoff = w->timing.first_backoff;
  while (!w->task->aborted()) {
    if (slot_live(*w->slot)) {
      auto sleeping = pause_on_watch_timer(*w, w->timing.check);
      co_await std::move(sleeping);
      continue;
    }
    {
      std::lock_guard lock(w->slot->mutex);
      // The closed connection stays in the slot until a new one replaces it, so its remaining
      // counts have to be collected before that.
      if (w->slot->connection) collect_remote_forward_stats(*w->slot->connection, w->spec, *w->stats);
    }
    w->stats->registered.store(false);
    auto acquiring = w->pool->acquire(w->host);
    auto conn = co_await std::move(acquiring);
    // The 0 is a placeholder; both branches below overwrite it.
    Result<std::uint16_t> port = 0;
    if (!conn) {
      port = fail(conn.error());
    } else {
      auto requesting = request_remote_forward(**conn, w->spec);
      port = co_await std::move(requesting);
    }
    if (port) {
      bool stopped = false;
      {
        std::lock_guard lock(w->slot->mutex);
        // Read under the slot's lock because stop_forward aborts first and empties the slot
        // afterwards. Either the abort is seen here, or the connection is stored in time for the
        // stop to find it and cancel its listener.
        stopped = w->task->aborted();
        if (!stopped) w->slot->connection = *conn;
      }
      if (stopped) {
        // Stopped while the listener was being registered: take the new one down again.
        auto cancelling = cancel_listener(*conn, w->spec);
        co_await std::move(cancelling);
        break;
      }
      w->stats->registered.store(true);
      w->stats->reconnects.fetch_add(1);
      backoff = w->timing.first_backoff;
      continue;
    }
    if (w->task->aborted()) break;
    record_forward_failure(*w->stats, fmt::format("re-establishing the remote listener: {}", port.error().message));
    auto sleeping = pause_on_watch_timer(*w, backoff);
    co_await std::move(sleeping);
    // With the default timing the waits run 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to
    // the maximum. A successful registration starts again from 1.
    backoff = std::min(backoff * 2, w->timing.max_backoff);
  }
  w->task->mark_finished();
}

}  // namespace

asio::awaitable<Result<std::uint16_t>> request_remote_forward(const PooledConnection& connection,
                                                              const ForwardSpec& spec) {
  if (!connection.handle) co_return fail(ErrorCode::Remote, "server refused remote forward: no connection");
  auto requesting = connection.handle->tcpip_forward(spec.bind_addr, spec.bind_port);
  auto bound = co_await std::move(requesting);
  if (!bound) {
    if (bound.error().code == ErrorCode::Usage) co_return fail(bound.error());
    const std::string_view why = without_ssh_prefix(bound.error().message);
    co_return fail(ErrorCode::Remote, fmt::format("server refused remote forward: {}", why),
                   "sshd may have AllowTcpForwarding disabled, or the port is in use");
  }
  // Only a requested port 0 takes the server's number: 0 answered with 40123 is routed under
  // 40123, while a requested 8080 stays 8080.
  std::uint16_t port = spec.bind_port != 0 ? spec.bind_port : *bound;
  if (connection.remote_forwards) {
    connection.remote_forwards->add(ForwardKey{spec.bind_addr, port}, ForwardTarget{spec.target_host, spec.target_port});
  }
  co_return port;
}

// The spec is a reference that is read and written after suspensions, so the caller must keep it
// alive until this completes. A failure returns before the slot is filled or a task is started.
asio::awaitable<Result<std::shared_ptr<ForwardTask>>> start_remote_forward(
    ForwardSpec& spec, std::shared_ptr<ConnectionPool> pool, std::string host, std::shared_ptr<ForwardStats> stats,
    std::shared_ptr<ListenerSlot> slot, asio::any_io_executor io, RemoteWatchTiming timing) {
  auto acquiring = pool->acquire(host);
  auto conn = co_await std::move(acquiring);
  if (!conn) co_return fail(conn.error());
  auto requesting = request_remote_forward(**conn, spec);
  auto port = co_await std::move(requesting);
  if (!port) co_return fail(port.error());
  // The watch copies the spec below. With the effective port in it, a new registration asks for
  // the same port and cancel_listener finds the key the route was added under.
  if (spec.bind_port == 0) spec.bind_port = *port;
  {
    // Filled before the watch starts; with an empty slot its first pass would register a second
    // listener.
    std::lock_guard lock(slot->mutex);
    slot->connection = *conn;
  }
  stats->registered.store(true);
  auto w = std::make_shared<Watch>(io);
  w->pool = std::move(pool);
  w->host = std::move(host);
  w->spec = spec;
  w->stats = stats;
  w->slot = slot;
  w->timing = timing;
  // Weak because the watch owns the task and the task owns this function; a strong pointer would
  // keep both alive forever.
  std::weak_ptr<Watch> weak = w;
  w->task = std::make_shared<ForwardTask>([weak] {
    auto watch = weak.lock();
    if (!watch) return;
    // Posted because abort() may be called from any thread. The captured pointer keeps the timer
    // alive until the cancel has run.
    asio::post(watch->strand, [watch] { watch->timer.cancel(); });
  });
  auto task = w->task;
  asio::co_spawn(w->strand, watch_remote_forward(w), asio::detached);
  co_return task;
}

asio::awaitable<Result<ForwardInfo>> stop_forward(std::shared_ptr<ForwardTable> table, std::string id) {
  // Removing the entry first means that of two concurrent stops for one id, only one gets it and
  // the other answers NotFound.
  auto entry = table->remove(id);
  if (!entry) co_return fail(ErrorCode::NotFound, fmt::format("no forward '{}'", id), "see `pelk forward list`");
  if (entry->task) {
    entry->task->abort();
    // The listener closes on its strand: once a task posted there after the close has run, the
    // port refuses, and a forward added right after may take it again.
    if (entry->task->closes_on()) {
      auto passing = asio::post(*entry->task->closes_on(), asio::use_awaitable);
      co_await std::move(passing);
    }
  }
  PooledConnectionPtr connection;
  {
    std::lock_guard lock(entry->slot->mutex);
    // Moved out so that the slot's lock is not held while the server is asked to cancel. Forwards
    // of other kinds have an empty slot and skip that step.
    connection = std::move(entry->slot->connection);
  }
  if (connection) {
    auto cancelling = cancel_listener(connection, entry->info.spec);
    co_await std::move(cancelling);
  }
  co_return entry->info;
}

}  // namespace pelk

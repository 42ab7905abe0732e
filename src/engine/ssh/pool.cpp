/*
 * Hands out shared SSH connections, reusing the one stored under a key while it still fits the
 * host's settings and hop, and connecting otherwise. A request resolves the host, gets its jump
 * hop by recursing through the same path, then takes the slot's lock to reuse, or to connect and
 * store. That async lock may be held across awaits, while the short entry mutex and the map mutex
 * never are. Dropping an entry gives up only the pool's share of the connection; close_all()
 * closes the handles outright.
 */
#include "engine/ssh/pool.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/runtime.h"
#include "engine/ssh/connection.h"
#include "store/host_operations.h"
#include "store/host_selector.h"
#include "store/host_store.h"
#include "store/jump_cycle.h"

namespace pelk {

// Slots are shared so that a caller can let go of the map mutex and still wait on a slot's lock.
struct ConnectionPool::Slot {
  struct Entry {
    Host snapshot;
    PooledConnectionPtr connection;
  };

  // Held from the reuse check to the store, across a whole connect: connects to one key are
  // single-flight, and later requests see the result.
  async::Mutex lock;

  // The entry itself is touched only under this short lock, so close_all() can empty a slot
  // without waiting for a connect in progress.
  std::mutex entry_mutex;
  std::optional<Entry> entry;

  // The returned copy is one more share, so use_count() is at least 2 while the caller holds it.
  PooledConnectionPtr peek() {
    std::lock_guard guard(entry_mutex);
    return entry ? entry->connection : nullptr;
  }

  // The stored connection when it is open and not retired, made with these settings and over
  // this hop.
  PooledConnectionPtr reusable(const Host& snapshot, const PooledConnectionPtr& hop) {
    std::lock_guard guard(entry_mutex);
    // The hop is compared by pointer: once the hop has been reconnected, a connection made over
    // the old one no longer matches and is replaced. For a direct host both sides are null, which
    // counts as a match.
    if (!entry || !entry->connection->usable() || entry->connection->via != hop || !(entry->snapshot == snapshot)) {
      return nullptr;
    }
    return entry->connection;
  }

  // Test and removal happen under one hold of the mutex, so the connection that passed is the one
  // taken. The predicate gets a reference to the stored pointer, which adds no share, and it must
  // not call back into the slot, because the mutex is not recursive.
  template <class Pred>
  PooledConnectionPtr take_if(Pred pred) {
    std::lock_guard guard(entry_mutex);
    if (!entry || !pred(entry->connection)) return nullptr;
    PooledConnectionPtr out = std::move(entry->connection);
    // The move leaves a null pointer inside a filled optional; without the reset, reusable() would
    // dereference it.
    entry.reset();
    return out;
  }

  PooledConnectionPtr take() {
    return take_if([](const PooledConnectionPtr&) { return true; });
  }

  void store(Entry e) {
    std::lock_guard guard(entry_mutex);
    entry = std::move(e);
  }
};

namespace {

constexpr std::chrono::milliseconds kListWait{100};

// Zero and negative durations give 0, since a negative count cast to unsigned would wrap to a huge
// number. Fractions are cut: 1.9 ms becomes 1.
std::uint64_t whole_ms(PoolClock::duration d) {
  if (d <= PoolClock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t whole_secs(PoolClock::duration d) {
  if (d <= PoolClock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string_view reason_text(DropReason reason) {
  switch (reason) {
    case DropReason::Requested: return "requested";
    case DropReason::Idle: return "idle";
    case DropReason::Closed: return "closed";
  }
  return "requested";
}

Result<Host> resolve_now(const DataDir& dir, const std::string& name) {
  auto host = find_host(open_host_store(dir), name);
  if (!host) return host;
  // A host that is found but has configuration errors fails here, before a slot is touched or a
  // connect is tried.
  if (auto bad = check_host_config_errors(*host); !bad) return fail(bad.error());
  return host;
}

// A request that stopped waiting never sees this; it only has to be an error.
Error abandoned_connect(std::string_view name) {
  return Error{ErrorCode::Connect, fmt::format("connect to '{}' was abandoned", name), std::nullopt};
}

std::string slot_key(const std::string& name, const std::optional<std::string>& via_override) {
  if (!via_override) return name;
  std::string key = name;
  // The zero byte is added as a char because a literal beginning with one would append nothing.
  // Name "web" with override "a,b" gives "web", a zero byte, then "via a,b"; slots_matching()
  // looks for that byte.
  key += '\0';
  key += "via ";
  key += *via_override;
  return key;
}

JsonValue optional_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }

JsonValue connect_event(const std::string& name, const Host& host, const std::optional<std::string>& via,
                        bool replaced) {
  JsonValue fields = JsonValue::object();
  fields["host"] = name;
  fields["via"] = optional_text(via);
  fields["target"] = fmt::format("{}@{}:{}", host.user, host.host, host.port);
  fields["jump"] = optional_text(host.jump);
  // Only whether a proxy command is set reaches the log, not its text.
  fields["proxy_command"] = host.proxy_command.has_value();
  fields["replaced"] = replaced;
  return fields;
}

// One more connection to the same host over the same hop; the chain's reconnect thunk.
asio::awaitable<Result<PooledConnectionPtr>> connect_again(PoolConnector connector, Host host,
                                                           PooledConnectionPtr hop) {
  auto made = co_await connector(host, hop);
  // The new link holds its own share of the hop, just as the first connection does.
  if (made) (*made)->via = hop;
  co_return made;
}

}  // namespace

ConnectionPool::ConnectionPool(PoolOptions options) : options_(std::move(options)) {
  // With a default in place, the later calls to options_.log need no check for an empty function.
  if (!options_.log) options_.log = [](std::string_view event, JsonValue fields) { log_event(event, std::move(fields)); };
}

ConnectionPool::~ConnectionPool() = default;

// Requests for one key must get the same Slot object, or its lock could not make their connects
// single-flight.
std::shared_ptr<ConnectionPool::Slot> ConnectionPool::slot_for(const std::string& key) {
  std::lock_guard lock(map_mutex_);
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::vector<std::pair<std::string, std::shared_ptr<ConnectionPool::Slot>>> ConnectionPool::slots_matching(
    std::string_view alias) {
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> out;
  std::lock_guard lock(map_mutex_);
  for (const auto& [key, slot] : slots_) {
    // Matches the plain key and its "via" variants: "web" finds "web" and "web", zero byte, "via
    // a", but not "web2". The size test comes first so that the index stays inside the key.
    if (key == alias || (key.size() > alias.size() && key.starts_with(alias) && key[alias.size()] == '\0')) {
      out.emplace_back(key, slot);
    }
  }
  return out;
}

std::vector<std::shared_ptr<ConnectionPool::Slot>> ConnectionPool::all_slots() {
  std::vector<std::shared_ptr<Slot>> out;
  std::lock_guard lock(map_mutex_);
  out.reserve(slots_.size());
  for (const auto& [key, slot] : slots_) out.push_back(slot);
  return out;
}

asio::awaitable<Result<PooledConnectionPtr>> ConnectionPool::acquire(std::string name) {
  co_return co_await get_or_connect(std::move(name), {}, std::nullopt);
}

asio::awaitable<Result<Host>> ConnectionPool::resolve(std::string name) {
  auto reading = run_blocking(options_.blocking, [&] { return resolve_now(options_.data_dir, name); });
  co_return co_await std::move(reading);
}

asio::awaitable<void> ConnectionPool::record_success(Host host) {
  // A failure to remember the success must not fail the connection it describes.
  auto recording = run_blocking(options_.blocking, [&] {
    (void)record_host_last_ok(open_host_store(options_.data_dir), host.alias, fmt::format("{}:{}", host.host, host.port));
  });
  co_await std::move(recording);
}

asio::awaitable<Result<PooledConnectionPtr>> ConnectionPool::get_or_connect(std::string name,
                                                                            std::vector<std::string> chain,
                                                                            std::optional<std::string> via_override) {
  // The chain lists the hosts already being connected on this path. If a jumps to b and b jumps
  // back to a, the third call has the chain a, b and the name a, and reports a, b, a instead of
  // recursing forever.
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
    std::vector<std::string> cycle = chain;
    cycle.push_back(name);
    co_return fail(ErrorCode::Usage, jump_cycle_message(cycle),
                   fmt::format("fix the jump settings: `pelk host edit {} --no-jump` or point it at another host",
                               chain.front()));
  }
  auto resolved = co_await resolve(name);
  if (!resolved) co_return fail(resolved.error());
  Host host = std::move(*resolved);
  // The override goes in before the snapshot is made, so it is also part of the reuse check.
  if (via_override) host.jump = via_override;

  chain.push_back(name);
  // The hop is fetched before this slot is locked, so a request does not hold one slot's lock
  // while waiting for the hop's.
  auto hop = co_await jump_connection(host, std::move(chain));
  if (!hop) co_return fail(hop.error());

  std::shared_ptr<Slot> slot = slot_for(slot_key(name, via_override));
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return fail(abandoned_connect(name));

  Host snapshot = connection_snapshot(host);
  if (PooledConnectionPtr kept = slot->reusable(snapshot, *hop)) {
    touch_connection_last_used(*kept);
    co_return kept;
  }
  // A replaced connection stays open for the requests that still hold it.
  bool replaced = slot->take() != nullptr;

  // This start time is used only for a failed connect; a successful one reports its own
  // connect_ms.
  auto start = PoolClock::now();
  auto made = co_await options_.connector(host, *hop);
  JsonValue event = connect_event(name, host, via_override, replaced);
  event["ok"] = made.has_value();
  if (!made) {
    event["ms"] = whole_ms(PoolClock::now() - start);
    event["error_code"] = std::string(error_code_name(made.error().code));
    event["error"] = made.error().message;
    options_.log("connect", std::move(event));
    // The event copied the plain message above, so the history hint appears only in the error the
    // caller gets.
    co_return fail(add_history_hint(std::move(made.error()), host, std::chrono::system_clock::now()));
  }
  PooledConnectionPtr conn = std::move(*made);
  event["ms"] = conn->connect_ms;
  event["auth_ms"] = conn->auth_ms;
  event["auth"] = conn->auth;
  options_.log("connect", std::move(event));

  if (!host.unsaved) co_await record_success(host);
  // These fields are filled in before store(), which makes the connection visible to others.
  conn->via = *hop;
  conn->index = 0;
  // The thunk captures the hop but not conn itself: a connection owning a share of itself would
  // never drop to the single share that sweep_idle() looks for.
  conn->reconnect = std::make_shared<const std::function<asio::awaitable<Result<PooledConnectionPtr>>()>>(
      [connector = options_.connector, host, hop = *hop] { return connect_again(connector, host, hop); });
  slot->store(Slot::Entry{std::move(snapshot), conn});
  co_return conn;
}

asio::awaitable<Result<PooledConnectionPtr>> ConnectionPool::jump_connection(Host host,
                                                                             std::vector<std::string> chain) {
  if (!host.jump) co_return PooledConnectionPtr{};
  std::vector<std::string> pieces = split_jump_list(*host.jump);
  if (pieces.empty()) co_return PooledConnectionPtr{};
  // The last name in the list is the hop nearest the target, and the names before it become that
  // hop's own route. For "a,b,c" the hop is c with override "a,b", then b with override "a", then
  // a with no override, which uses its own jump setting.
  std::string hop_name = pieces.back();
  pieces.pop_back();
  std::optional<std::string> via_override;
  if (!pieces.empty()) {
    via_override.emplace();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) *via_override += ',';
      *via_override += pieces[i];
    }
  }
  auto hop = co_await get_or_connect(hop_name, std::move(chain), std::move(via_override));
  if (hop) co_return hop;
  Error error = std::move(hop.error());
  // Only the innermost failing hop is named; cycle errors keep their text.
  if (!error.message.starts_with("jump host")) {
    error.message = fmt::format("jump host '{}': {}", hop_name, error.message);
  }
  co_return fail(std::move(error));
}

asio::awaitable<std::size_t> ConnectionPool::disconnect(std::string alias) {
  std::size_t removed = 0;
  for (auto& [key, slot] : slots_matching(alias)) {
    // Waiting for the lock lets a connect in progress finish first, so its new connection is
    // dropped too.
    auto guard = co_await slot->lock.lock();
    if (!guard) co_return removed;
    if (PooledConnectionPtr conn = slot->take()) {
      log_drop(*conn, DropReason::Requested, PoolClock::now());
      ++removed;
    }
  }
  co_return removed;
}

asio::awaitable<void> ConnectionPool::drop_if_closed(std::string alias) {
  for (auto& [key, slot] : slots_matching(alias)) {
    auto guard = co_await slot->lock.lock();
    if (!guard) co_return;
    PooledConnectionPtr conn = slot->take_if([](const PooledConnectionPtr& c) { return c->closed(); });
    if (conn) log_drop(*conn, DropReason::Closed, PoolClock::now());
  }
}

asio::awaitable<std::vector<PoolConnectionRow>> ConnectionPool::list(PoolClock::time_point now) {
  // One deadline for all: a slot whose connect is in progress costs the listing 100 ms at most.
  auto deadline = async::Clock::now() + kListWait;
  std::vector<PooledConnectionPtr> found;
  for (const auto& slot : all_slots()) {
    auto guard = co_await slot->lock.lock(deadline);
    if (!guard) continue;
    if (PooledConnectionPtr conn = slot->peek()) found.push_back(std::move(conn));
  }
  std::vector<PoolConnectionRow> rows;
  for (const auto& conn : found) {
    // A connection can close after it was collected, and closed ones may still sit in their slot
    // until a sweep, so they are filtered here.
    if (conn->closed()) continue;
    rows.push_back(PoolConnectionRow{conn->alias, conn->auth, connection_age_secs(*conn, now),
                                     whole_secs(connection_idle_time(*conn, now)), count_chained_connections(*conn)});
  }
  // One alias can have several rows, one for each route; the stable sort keeps those in the order
  // they were found.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.alias < b.alias; });
  co_return rows;
}

asio::awaitable<void> ConnectionPool::sweep_idle(PoolClock::time_point now, PoolClock::duration idle_limit) {
  for (const auto& slot : all_slots()) {
    auto guard = slot->lock.try_lock();
    if (!guard) continue;  // a connect in progress: the next sweep looks again
    // Closed connections are taken first, so that they are logged as closed rather than idle.
    if (PooledConnectionPtr dead = slot->take_if([](const PooledConnectionPtr& c) { return c->closed(); })) {
      log_drop(*dead, DropReason::Closed, now);
      continue;
    }
    // Only the slot's own share left: no request, dependent connection or chain holds it. A
    // retired connection is kept only for those that hold it, so it goes as soon as they have.
    PooledConnectionPtr idle = slot->take_if([&](const PooledConnectionPtr& c) {
      // The reference matters here: a copy of the pointer would raise the count to 2 and nothing
      // would ever be swept. A hop is kept while a dependent connection holds it through via. Idle
      // time exactly equal to the limit does not count as over it.
      return c.use_count() == 1 && (c->retired.load() || connection_idle_time(*c, now) > idle_limit);
    });
    if (idle) {
      log_drop(*idle, DropReason::Idle, now);
      continue;
    }
    // This share keeps the connection alive across the await below, even if close_all() empties
    // the slot meanwhile.
    PooledConnectionPtr kept = slot->peek();
    if (!kept) continue;
    auto next_guard = co_await kept->next_lock.lock();
    // A retired link is never handed out again; its own holders keep it as long as they need.
    if (next_guard && kept->next && !kept->next->usable()) kept->next.reset();
  }
}

void ConnectionPool::close_all() {
  for (const auto& slot : all_slots()) {
    PooledConnectionPtr conn = slot->take();
    while (conn) {
      // Closing is explicit because requests may still hold shares, and giving up the pool's share
      // would not end those connections.
      if (conn->handle) conn->handle->close();
      auto guard = conn->next_lock.try_lock();
      if (!guard) break;
      conn = conn->next;
    }
  }
}

void ConnectionPool::log_drop(const PooledConnection& conn, DropReason reason, PoolClock::time_point now) {
  options_.log("conn_drop", build_conn_drop_fields(conn, reason, now));
}

// Clears the fields that should not force a reconnect: a host whose note or tags were edited still
// equals its stored snapshot, while a changed port or jump does not.
Host connection_snapshot(const Host& host) {
  Host snapshot = host;
  snapshot.tags.clear();
  snapshot.note.reset();
  snapshot.encoding.reset();
  snapshot.facts.reset();
  snapshot.expires.reset();
  return snapshot;
}

JsonValue build_conn_drop_fields(const PooledConnection& conn, DropReason reason, PoolClock::time_point now) {
  JsonValue fields = JsonValue::object();
  fields["host"] = conn.alias;
  fields["reason"] = std::string(reason_text(reason));
  fields["age_secs"] = connection_age_secs(conn, now);
  fields["idle_secs"] = whole_secs(connection_idle_time(conn, now));
  return fields;
}

}  // namespace pelk

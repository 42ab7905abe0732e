/*
 * Runs the daemon's periodic upkeep as one coroutine loop: a pass, a wait, then the next pass,
 * until one reports that the daemon is leaving. A pass looks at the data folder first, then sweeps
 * pooled connections, sessions and saved output in turn, and weighs the idle exit last, so that
 * decision sees what the sweeps left. The steps share the engine, the limits and the activity
 * counters through DaemonShared.
 */
#include "engine/daemon/housekeeping.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/runtime.h"
#include "engine/audited_call.h"
#include "engine/daemon/home_watch.h"
#include "engine/daemon_log.h"
#include "engine/exec/output_capture.h"
#include "engine/session/registry.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"
#include "engine/ssh/pool.h"
#include "platform/folder_files.h"

namespace pelk {
namespace {

// Stops the daemon through the engine when nothing is left to serve and nothing came for longer
// than the idle-exit time.
asio::awaitable<bool> try_idle_exit(DaemonShared& daemon) {
  const std::uint64_t now = daemon.seconds_since_start();
  const std::uint64_t last = daemon.last_active_secs.load();
  // Activity noted between the two reads can make `last` the later one; unsigned subtraction would
  // then wrap to a huge idle time.
  const std::uint64_t idle = now > last ? now - last : 0;
  EngineLoad load = engine_load(*daemon.engine);
  // One open session, operation, forward or request is enough to stay. The limit itself still
  // counts as in use: with 1800 s, an idle time of 1800 stays and 1801 goes on.
  if (load.open_sessions > 0 || load.active_operations > 0 || load.forwards > 0 || daemon.active_requests.load() > 0 ||
      idle <= static_cast<std::uint64_t>(daemon.limits.idle_exit.count())) {
    co_return false;
  }
  // Tried, not waited for: when the lock is taken, this pass gives up and a later one looks again.
  async::RwGuard held = daemon.engine->request_lock.try_lock();
  if (!held) co_return false;
  Request shutdown{req::Shutdown{}};
  auto stopping = audited_call(daemon.engine, std::move(shutdown), ClientInfo{});
  auto stopped = co_await std::move(stopping);
  // A refused shutdown leaves `stopping` untouched here, and the daemon goes on serving.
  if (!stopped) co_return false;
  // Set while the lock is still held, so requests waiting for it are refused.
  daemon.engine->stopping.store(true);
  held.unlock();
  append_daemon_log(daemon.dir, fmt::format("idle for {}s, exiting", idle));
  co_return true;
}

}  // namespace

OutputsSwept sweep_outputs(const std::filesystem::path& outputs, std::uint64_t retention_secs, SystemTime now) {
  OutputsSwept swept;
  for (const FolderFile& file : list_folder_files(outputs)) {
    if (capture_file_in_use(file.path)) continue;  // a running command still writes it
    // A file dated 5 s ahead would have age -5, which turns into a huge number in the unsigned
    // comparison below and would get the file deleted.
    if (now < file.modified) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - file.modified).count();
    // The age is cut to whole seconds, so with a retention of 3600 a file 3600.9 s old stays.
    if (static_cast<std::uint64_t>(age) <= retention_secs) continue;
    if (remove_folder_file(file.path)) {
      ++swept.files;
      swept.bytes += file.size;
    }
  }
  return swept;
}

// Ended sessions are forgotten 600 s after their last activity; sessions idle past the limit with
// no command pending are detached (a persistent shell keeps running in tmux) and forgotten.
asio::awaitable<void> sweep_sessions(SessionRegistry& registry, std::chrono::seconds idle_limit) {
  for (const auto& session : registry.list()) {
    bool ended;
    SessionClock::duration since_activity;
    {
      // Held only while the state is copied out; the block ends it before the detach below
      // suspends this coroutine.
      auto lock = session->lock();
      ended = session->state->shell_exited || session->state->channel_gone;
      auto now = SessionClock::now();
      since_activity = now > session->state->last_activity ? now - session->state->last_activity
                                                           : SessionClock::duration::zero();
    }
    auto gc_event = [&](const char* action, std::optional<std::uint64_t> idle_secs) {
      JsonValue fields = JsonValue::object();
      fields["id"] = session->id;
      fields["name"] = session->name ? JsonValue(*session->name) : JsonValue();
      fields["action"] = action;
      if (idle_secs) fields["idle_secs"] = *idle_secs;
      log_event("session_gc", std::move(fields));
    };
    if (ended) {
      if (since_activity > std::chrono::seconds(600)) {
        registry.remove(session->id);
        gc_event("forget", std::nullopt);
      }
      // An ended session never reaches the idle check, however short that limit is.
      continue;
    }
    if (session_idle_time(*session) > idle_limit && !session_run_pending(*session)) {
      auto detaching = session_detach(*session);
      co_await std::move(detaching);
      registry.remove(session->id);
      // Read afresh after the detach, so the logged figure can differ from the one tested.
      auto idle = std::chrono::duration_cast<std::chrono::seconds>(session_idle_time(*session)).count();
      gc_event("idle_close", static_cast<std::uint64_t>(idle));
    }
  }
}

asio::awaitable<bool> housekeeping_pass(std::shared_ptr<DaemonShared> daemon) {
  // A daemon whose folder went serves nobody: it leaves rather than sweep what is no longer its own.
  auto looking = leave_if_home_lost(daemon);
  if (co_await std::move(looking)) co_return true;
  auto pool_sweep = daemon->engine->pool->sweep_idle(PoolClock::now(), daemon->limits.connection_idle);
  co_await std::move(pool_sweep);
  auto session_sweep = sweep_sessions(*daemon->engine->sessions, daemon->limits.session_idle);
  co_await std::move(session_sweep);
  const std::uint64_t retention = daemon->limits.outputs_retention_hours * 3600;
  auto sweep = [outputs = daemon->dir.outputs_dir(), retention] {
    return sweep_outputs(outputs, retention, std::chrono::system_clock::now());
  };
  // Walking and deleting files blocks, so it runs away from this coroutine, on copies of the path
  // and retention.
  auto sweeping = run_blocking(std::move(sweep));
  OutputsSwept swept = co_await std::move(sweeping);
  if (swept.files > 0) {
    JsonValue fields = JsonValue::object();
    fields["files"] = swept.files;
    fields["bytes"] = swept.bytes;
    log_event("outputs_gc", std::move(fields));
  }
  // What the dropped connections and sessions held goes back too.
  if (daemon->active_requests.load() == 0) daemon->release_when_idle();
  auto idle_exit = try_idle_exit(*daemon);
  co_return co_await std::move(idle_exit);
}

std::chrono::milliseconds housekeeping_period(const DaemonTiming& timing, const HousekeepingLimits& limits) {
  using std::chrono::milliseconds;
  // The floor keeps a zero limit from making the loop spin. With a 60 s period, a 10 s limit gives
  // 10 s and a zero limit 1 s; a configured period of 200 ms stays 200 ms.
  const milliseconds idle = std::max<milliseconds>(limits.connection_idle, std::chrono::seconds(1));
  return std::min(timing.housekeeping_period, idle);
}

asio::awaitable<void> daemon_housekeeping(std::shared_ptr<DaemonShared> daemon) {
  auto timer_executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(timer_executor);
  const auto period = housekeeping_period(daemon->timing, daemon->limits);
  for (;;) {
    auto pass = housekeeping_pass(daemon);
    if (co_await std::move(pass)) co_return;
    // Counted from the end of the pass, so a slow pass delays the next one and never overlaps it.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace pelk

/*
 * Turns the engine's live state into JSON answers and begins its stop. Ping and status take their
 * counts through engine_load; status also waits once, for the pool, so its figures are not all of
 * one moment. Shutdown keeps a fixed order: refuse while operations are active, detach the
 * sessions, raise the cut-off if forced, then wake whoever waits for the stop.
 */
#include "engine/daemon/daemon_requests.h"


#include "core/channel/build_version.h"
#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/text/messages.h"
#include "core/text/utf8.h"
#include "engine/engine.h"
#include "engine/forward/forward_table.h"
#include "engine/running_copies.h"
#include "engine/session/registry.h"
#include "engine/session/session_calls.h"
#include "engine/ssh/pool.h"
#include "platform/path_text.h"
#include "platform/process_id.h"

namespace pelk {

asio::awaitable<Result<JsonValue>> handle_ping(const std::shared_ptr<Engine>& engine, req::Ping&, RequestScope&) {
  EngineLoad load = engine_load(*engine);
  JsonValue out = JsonValue::object();
  out["pong"] = true;
  out["version"] = build_version_string();
  out["pid"] = static_cast<std::uint64_t>(current_process_id());
  out["sessions"] = load.open_sessions;
  out["forwards"] = load.forwards;
  co_return out;
}

asio::awaitable<Result<JsonValue>> handle_daemon_status(const std::shared_ptr<Engine>& engine, req::DaemonStatus&,
                                                        RequestScope&) {
  const RequestContext& ctx = *engine->ctx;
  JsonValue out = JsonValue::object();
  out["version"] = build_version_string();
  out["pid"] = static_cast<std::uint64_t>(current_process_id());
  auto up = std::chrono::steady_clock::now() - engine->started;
  // A negative span would become a huge number in the unsigned cast, so it is held at 0.
  out["uptime_secs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  out["home"] = utf8::to_valid_lossy(path_utf8(ctx.home.root));
  auto event_log = display_to_string(ctx.config.event_log, ctx.home.root);
  out["event_log"] = event_log ? JsonValue(utf8::to_valid_lossy(*event_log)) : JsonValue();
  out["secret_backend"] = std::string(secret_backend_label(ctx.secrets.backend));
  // The only step that waits: a slot whose connect is in progress is given a moment.
  auto listing = engine->pool->list();
  std::vector<PoolConnectionRow> connections = co_await std::move(listing);
  out["connections"] = result_list_to_value(connections);
  // Read after the wait above, so a session or forward opened during it may already show here.
  out["sessions"] = result_list_to_value(engine->sessions->infos());
  out["forwards"] = result_list_to_value(list_forwards(*engine->forwards));
  out["active_operations"] = engine_load(*engine).active_operations;
  std::uint64_t in_flight = engine->in_flight.load();
  // This status request is itself one of those in flight and is left out: 3 are reported as 2. The
  // test for 0 keeps the unsigned subtraction from wrapping.
  out["requests_in_flight"] = in_flight > 0 ? in_flight - 1 : 0;
  out["copies"] = result_list_to_value(engine->copies->rows());
  co_return out;
}

asio::awaitable<Result<JsonValue>> handle_shutdown_request(const std::shared_ptr<Engine>& engine, req::Shutdown& params,
                                                           RequestScope&) {
  // Comes before anything is touched, so a refused shutdown leaves the sessions attached. Force
  // does not lift this refusal.
  if (engine_load(*engine).active_operations > 0) {
    co_return fail(ErrorCode::Busy, "active operations must complete or be cancelled before stopping the daemon");
  }
  // Each session is detached (its transcript flushed, its channel closed); a persistent shell keeps
  // running in tmux and is reattached by the next daemon.
  for (const auto& session : engine->sessions->list()) {
    auto detaching = session_detach(*session);
    co_await std::move(detaching);
  }
  // Forced: what still runs is cut off now rather than waited for.
  if (params.force) engine->cut_off.set(true);
  // Notified last, so a waiter that wakes finds the sessions detached and the cut-off already set.
  engine->stop_notify.notify_all();
  JsonValue out = JsonValue::object();
  out["stopping"] = true;
  co_return out;
}

}  // namespace pelk

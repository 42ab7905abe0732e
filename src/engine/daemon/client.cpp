#include "engine/daemon/client.h"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/sleep.h"
#include "core/channel/build_version.h"
#include "core/channel/daemon_token.h"
#include "core/log/event_log.h"
#include "core/runtime.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "engine/daemon/daemon_socket.h"
#include "engine/daemon_log.h"
#include "engine/dispatch.h"
#include "engine/daemon/launch.h"
#include "engine/daemon/round_trip.h"
#include "platform/executable_path.h"
#include "platform/path_text.h"
#include "platform/process_id.h"
#include "platform/process_liveness.h"
#include "store/config.h"

namespace pelk {
namespace {

using Kind = RoundTripOutcome::Kind;

bool is_token_refusal(const RoundTripOutcome& rt) {
  return rt.kind == Kind::Failed && rt.refusal == DaemonRefusal::InvalidToken;
}

std::uint64_t count_of(const JsonValue& status, const char* key) {
  auto it = status.find(key);
  if (it == status.end()) return 0;
  if (it->is_array()) return it->size();
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;
}

asio::awaitable<Result<std::shared_ptr<Engine>>> in_process_engine(ClientContext& ctx) {
  auto build = [&ctx]() -> Result<std::shared_ptr<Engine>> {
    std::lock_guard lock(ctx.engine_mutex);
    if (!ctx.engine) {
      auto loaded = load_request_context(ctx.dir);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      ctx.engine = new_engine(std::move(*loaded), false);
    }
    return ctx.engine;
  };
  auto building = run_blocking(build);
  co_return co_await std::move(building);
}

asio::awaitable<Result<JsonValue>> run_in_process(ClientContext& ctx, const Request& request) {
  if (needs_daemon(request)) co_return fail(needs_daemon_error(request));
  auto engine = co_await in_process_engine(ctx);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  ClientInfo client;
  client.pid = static_cast<std::uint32_t>(current_process_id());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) client.cwd = utf8::to_valid_lossy(path_utf8(cwd));
  // The engine takes its own copy of the request, made here and not inside the co_await.
  Request copy = request;
  auto handled = engine_handle_request(*engine, std::move(copy), std::move(client));
  co_return co_await std::move(handled);
}

// Where one call stands between its attempts.
struct CallState {
  int token_retries = 0;
  int launches = 0;
  int drops = 0;
  bool restarted = false;
  bool resent_after_stop = false;
};

// A daemon that dropped a request unread was going (killed, crashed as the request came), and one
// that refused it because its data folder was removed or replaced is leaving: true once it is gone,
// so that the request goes to the next daemon. One still answering after the wait is not going, and
// its answer stays the outcome.
bool is_home_lost(const RoundTripOutcome& rt) {
  return rt.kind == Kind::Failed && rt.refusal == DaemonRefusal::HomeLost;
}

bool is_stopping_refusal(const RoundTripOutcome& rt) {
  return rt.kind == Kind::Failed && rt.refusal == DaemonRefusal::Stopping;
}

asio::awaitable<bool> going_daemon_went(ClientContext& ctx, const RoundTripOutcome& rt) {
  const auto wait = is_home_lost(rt) ? ctx.options.leave_wait : ctx.options.exit_wait;
  co_return co_await wait_for_daemon_exit(ctx.dir, wait, rt.daemon_pid);
}

asio::awaitable<Result<void>> launch_once_more(ClientContext& ctx, CallState& state) {
  if (state.launches >= ctx.options.max_launches) {
    co_return fail(ErrorCode::Daemon, fmt::format("the daemon did not stay up: started {} times for one request",
                                                  state.launches),
                   fmt::format("see {} or run `pelk daemon run` in the foreground to debug",
                               path_utf8(ctx.dir.daemon_log_path())));
  }
  ++state.launches;
  co_return co_await start_daemon_and_wait(ctx);
}

// Replaces an idle daemon of another build. It stops only the daemon whose status it read, and
// only while that daemon is another build: two clients of the new build upgrading at the same
// time never stop the daemon the other one has just started.
asio::awaitable<Result<void>> upgrade_daemon(ClientContext& ctx, CallState& state) {
  const std::string own = build_version_string();
  const Request status_request{req::DaemonStatus{}};
  RoundTripOutcome status = co_await client_round_trip(ctx.dir, status_request, {.observer = true});
  if (status.kind == Kind::Dropped && !co_await going_daemon_went(ctx, status)) {
    co_return std::unexpected(std::move(status.error));
  }
  if (status.kind == Kind::NotRunning || status.kind == Kind::Dropped) {
    state.restarted = true;
    co_return co_await launch_once_more(ctx, state);
  }
  if (is_token_refusal(status)) {
    // Most likely a daemon that has only just started; its token is not readable yet.
    co_await async::sleep_for(ctx.options.token_retry_delay);
    co_return Result<void>{};
  }
  if (status.kind == Kind::Reply && status.result.is_object()) {
    const JsonValue& s = status.result;
    auto version = s.find("version");
    std::string running = version != s.end() && version->is_string() ? version->get<std::string>() : "?";
    if (running == own) {
      // Someone else replaced it already.
      state.restarted = true;
      co_return Result<void>{};
    }
    std::uint64_t sessions = count_of(s, "sessions"), forwards = count_of(s, "forwards");
    std::uint64_t operations = count_of(s, "active_operations"), requests = count_of(s, "requests_in_flight");
    if (sessions + forwards + operations + requests > 0) {
      co_return fail(ErrorCode::Daemon,
                     fmt::format("the running daemon is another pelk build ({}) and has {} session(s), {} forward(s), "
                                 "{} active operation(s), {} running request(s)",
                                 running, sessions, forwards, operations, requests),
                     "finish or cancel active operations first; `pelk daemon restart` closes sessions/forwards other "
                     "agents may use; or use the build that started it");
    }
  }
  state.restarted = true;
  log_event("client_daemon_upgrade", JsonValue::object());
  const Request shutdown{req::Shutdown{}};
  RoundTripOutcome stopped =
      co_await client_round_trip(ctx.dir, shutdown, {.observer = false, .only_pid = status.daemon_pid});
  if (stopped.kind == Kind::OtherDaemon) co_return Result<void>{};
  if (stopped.kind == Kind::Failed) co_return std::unexpected(std::move(stopped.error));
  if (!co_await wait_for_daemon_exit(ctx.dir, ctx.options.exit_wait, status.daemon_pid)) {
    co_return fail(ErrorCode::Timeout, "daemon did not stop; automatic upgrade was not completed");
  }
  co_return co_await launch_once_more(ctx, state);
}

}  // namespace

bool needs_daemon(const Request& request) {
  return method_table()[request.method_index()].home == MethodHome::DaemonOnly;
}

Error needs_daemon_error(const Request& request) {
  return error_new(ErrorCode::Usage, fmt::format("'{}' needs the daemon (sessions/forwards live there); drop --no-daemon",
                                                 request.method_name()));
}

asio::awaitable<Result<void>> start_daemon_and_wait(ClientContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::path program = ctx.options.program;
  if (program.empty()) {
    auto located = locate_executable();
    if (!located) co_return std::unexpected(std::move(located.error()));
    program = *located;
  }
  std::uint64_t daemon_pid = 0;
  auto launch = [&](bool stage_again) -> Result<void> {
    // A configuration the daemon would refuse is reported here, as the engine in this process
    // would report it, instead of as a daemon that never answers.
    if (auto config = load_validated_config(ctx.dir); !config) return std::unexpected(std::move(config.error()));
    auto pid = launch_daemon(ctx.dir, program, stage_again, ctx.options.stage_lock_wait);
    if (!pid) return std::unexpected(std::move(pid.error()));
    daemon_pid = *pid;
    return {};
  };
  auto launching = run_blocking([&] { return launch(false); });
  if (auto launched = co_await std::move(launching); !launched) co_return std::unexpected(std::move(launched.error()));
  // The daemon's time counts from its launch: making the program's copy first (a large program
  // flushed to a busy disk) is this call's own work, not a daemon slow to start.
  auto deadline = std::chrono::steady_clock::now() + ctx.options.start_wait;
  bool started = false;
  bool relaunched = false;
  // The daemon launched here found another serving the folder: that one is the caller's to ask.
  bool held_elsewhere = false;
  // The daemon launched here tells why it could not start (its start report): that is said at once,
  // with the exit code the daemon itself ended with.
  std::optional<Error> refused;
  while (!started && !refused && std::chrono::steady_clock::now() < deadline) {
    if (auto connection = co_await connect_daemon_socket(ctx.dir)) {
      connection->stream.close();
      started = read_daemon_token(ctx.dir.daemon_token_path()).has_value();
    }
    if (started) break;
    // Looked at before its report: a daemon that fails says why before it ends.
    const bool gone = !process_still_runs(daemon_pid, 0);
    refused = take_daemon_start_report(ctx.dir, daemon_pid);
    if (refused && is_already_running(*refused)) {
      // Not a program that never ran: whether that daemon still answers (or another must be
      // started, from the same copy) is the next request's to find.
      held_elsewhere = true;
      refused.reset();
      break;
    }
    if (!refused && gone) {
      // Gone without a word: the program never ran as far as its start (a damaged copy, one that
      // crashes). One whose report found no room may have found another daemon answering, which
      // the next look finds too.
      if (auto connection = co_await connect_daemon_socket(ctx.dir)) {
        connection->stream.close();
        co_await async::sleep_for(ctx.options.start_poll);
        continue;
      }
      append_daemon_log(ctx.dir, fmt::format("the daemon started as pid {} ended before it listened{}", daemon_pid,
                                             relaunched ? "" : "; staging the program again"));
      if (relaunched) {
        refused = error_with_hint(
            error_new(ErrorCode::Daemon, "the daemon ended before it listened, also when started again from a fresh "
                                         "copy of the program"),
            fmt::format("see {} or run `pelk daemon run` in the foreground to debug",
                        path_utf8(ctx.dir.daemon_log_path())));
        break;
      }
      relaunched = true;
      auto again = run_blocking([&] { return launch(true); });
      if (auto launched = co_await std::move(again); !launched) co_return std::unexpected(std::move(launched.error()));
      deadline = std::chrono::steady_clock::now() + ctx.options.start_wait;
      continue;
    }
    if (!refused) co_await async::sleep_for(ctx.options.start_poll);
  }
  // A daemon of this launch that found the one which answered first leaves its report: taken here
  // when it is there already rather than left for the sweep of hour-old ones.
  if (started) (void)take_daemon_start_report(ctx.dir, daemon_pid);
  JsonValue fields = JsonValue::object();
  fields["ms"] = ms_since(start);
  fields["ok"] = started;
  log_event("client_daemon_start", std::move(fields));
  if (started || held_elsewhere) co_return Result<void>{};
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return fail(ErrorCode::Daemon,
                 fmt::format("daemon did not start within {}s",
                             std::chrono::duration_cast<std::chrono::seconds>(ctx.options.start_wait).count()),
                 fmt::format("see {} or run `pelk daemon run` in the foreground to debug",
                             path_utf8(ctx.dir.daemon_log_path())));
}

asio::awaitable<Result<JsonValue>> client_connect_or_start(ClientContext& ctx, const Request& request) {
  if (ctx.no_daemon) co_return co_await run_in_process(ctx, request);
  CallState state;
  for (;;) {
    RoundTripOutcome rt = co_await client_round_trip(ctx.dir, request);
    switch (rt.kind) {
      case Kind::Reply:
        co_return std::move(rt.result);
      case Kind::NotRunning:
      case Kind::OtherDaemon:
        if (std::holds_alternative<req::Shutdown>(request.body)) {
          JsonValue out = JsonValue::object();
          out["stopping"] = false;
          out["running"] = false;
          co_return out;
        }
        if (auto started = co_await launch_once_more(ctx, state); !started) {
          co_return std::unexpected(std::move(started.error()));
        }
        continue;
      case Kind::Failed:
        if (is_token_refusal(rt) && state.token_retries < ctx.options.token_retries) {
          ++state.token_retries;
          co_await async::sleep_for(ctx.options.token_retry_delay);
          continue;
        }
        if (is_stopping_refusal(rt) && !state.resent_after_stop) {
          // Never dispatched: once the stopping daemon has gone (another build's client replacing
          // it, an idle exit), the request goes once more, to the daemon that follows it.
          state.resent_after_stop = true;
          if (co_await going_daemon_went(ctx, rt)) continue;
        }
        if (!is_home_lost(rt)) co_return std::unexpected(std::move(rt.error));
        [[fallthrough]];
      case Kind::Dropped:
        if (state.drops < ctx.options.max_launches && co_await going_daemon_went(ctx, rt)) {
          ++state.drops;
          continue;
        }
        co_return std::unexpected(std::move(rt.error));
      case Kind::Incompatible:
        if (state.restarted) co_return fail(ErrorCode::Daemon, "daemon version mismatch persists after restart");
        if (auto upgraded = co_await upgrade_daemon(ctx, state); !upgraded) {
          co_return std::unexpected(std::move(upgraded.error()));
        }
        continue;
    }
  }
}

asio::awaitable<Result<std::optional<JsonValue>>> client_request(ClientContext& ctx, const Request& request) {
  using Out = Result<std::optional<JsonValue>>;
  if (ctx.no_daemon) co_return Out(std::nullopt);
  for (bool observer : {false, true}) {
    RoundTripOutcome rt = co_await client_round_trip(ctx.dir, request, {.observer = observer});
    // A refused token is never acted on: sent again with the token a starting daemon has since
    // written, the request is served.
    for (int again = 0; again < 3 && rt.token_since_written; ++again) {
      rt = co_await client_round_trip(ctx.dir, request, {.observer = observer});
    }
    switch (rt.kind) {
      case Kind::Reply: co_return Out(std::move(rt.result));
      case Kind::NotRunning:
      case Kind::OtherDaemon: co_return Out(std::nullopt);
      case Kind::Failed:
        if (!is_home_lost(rt)) co_return std::unexpected(std::move(rt.error));
        [[fallthrough]];
      case Kind::Dropped:
        if (co_await going_daemon_went(ctx, rt)) co_return Out(std::nullopt);
        co_return std::unexpected(std::move(rt.error));
      case Kind::Incompatible: break;
    }
  }
  co_return fail(ErrorCode::Daemon, "the running daemon is another pelk build with an incompatible protocol",
                 "any command that needs the daemon replaces it when idle; or `pelk daemon restart`");
}

}  // namespace pelk

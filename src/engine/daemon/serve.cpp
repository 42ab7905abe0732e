#include "engine/daemon/serve.h"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/channel/build_version.h"
#include "core/channel/daemon_token.h"
#include "core/async/sleep.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/protocol/response.h"
#include "core/text/random_id.h"
#include "core/text/utf8.h"
#include "engine/daemon/connection.h"
#include "engine/daemon/daemon_socket.h"
#include "engine/daemon/home_watch.h"
#include "engine/daemon/housekeeping.h"
#include "engine/daemon/launch.h"
#include "engine/daemon_log.h"
#include "engine/engine_connector.h"
#include "platform/fs.h"
#include "platform/local_stream.h"
#include "platform/path_text.h"
#include "platform/process_id.h"
#include "store/config_json.h"

namespace pelk {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;

// How long a daemon that finds the socket taken by another starting at the same moment waits for
// that one to answer (as long as their clients wait), and how often it looks.
constexpr std::chrono::milliseconds kFirstDaemonWait{10000};
constexpr std::chrono::milliseconds kFirstDaemonPoll{50};

// The configuration as the start event shows it: without its responders, the last member taking
// their place.
JsonValue config_for_event(const Config& config) {
  JsonValue value = result_to_value(config);
  if (!value.is_object() || !value.contains("responders")) return value;
  JsonValue out = JsonValue::object();
  const std::string last = std::prev(value.end()).key();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == last) continue;
    if (it.key() == "responders") out[last] = value[last];
    else out[it.key()] = *it;
  }
  return out;
}

asio::awaitable<void> refuse_for_capacity(LocalStream stream, std::chrono::milliseconds limit) {
  asio::steady_timer timer(stream.get_executor(), limit);
  const std::string line =
      serialize_response(error_new(ErrorCode::Busy, "daemon request capacity exhausted; request was not dispatched"));
  (void)co_await (write_json_line(stream, line) || timer.async_wait(as_tuple(asio::use_awaitable)));
}

// Takes a client: its own task when a connection slot is free, else the capacity refusal.
asio::awaitable<void> take_client(const std::shared_ptr<DaemonShared>& daemon, LocalStream stream) {
  auto strand = stream.get_executor();
  async::Permit permit = daemon->request_capacity.try_acquire();
  if (!permit) {
    co_await refuse_for_capacity(std::move(stream), daemon->timing.busy_write_limit);
    co_return;
  }
  asio::co_spawn(strand, serve_connection(daemon, std::move(permit), std::move(stream)), asio::detached);
}

// Accepts until the daemon closes, through the whole of a stop: a client that comes while the
// daemon winds down is answered (the engine refuses its request as stopping), never reset.
asio::awaitable<void> accept_loop(std::shared_ptr<DaemonShared> daemon, LocalAcceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    if (daemon->closing.get()) co_return;
    auto next = co_await (acceptor.accept() || daemon->closing.wait_until([](bool closing) { return closing; }));
    if (next.index() == 1) co_return;
    auto [ec, stream] = std::get<0>(std::move(next));
    if (ec) {
      // A failure that repeats (out of descriptors) must not turn into a busy loop.
      backoff.expires_after(daemon->timing.accept_backoff);
      co_await backoff.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    co_await take_client(daemon, std::move(stream));
  }
}

// Once the engine's stop notification has come (a notification raised before this waits is not
// lost: it waits for any generation past `seen`), waits until every request the engine admitted has
// answered and left its trace: as long as they take, or, after a forced stop, until the requests it
// cut off have ended as stopped. Then the daemon closes.
asio::awaitable<void> wind_down(std::shared_ptr<DaemonShared> daemon, std::uint64_t seen) {
  Engine& engine = *daemon->engine;
  (void)co_await engine.stop_notify.wait(seen);
  async::Deadline deadline;
  if (engine.cut_off.get()) deadline = async::deadline_after(engine.cut_off_wait + daemon->timing.stop_grace);
  auto waiting = engine.request_lock.lock(deadline);
  async::RwAcquisition drained = co_await std::move(waiting);
  drained.guard.unlock();
  daemon->closing.set(true);
}

// Connections still queued on the socket after it lost its name are taken and answered.
asio::awaitable<void> drain_queued(std::shared_ptr<DaemonShared> daemon, LocalAcceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer window(ex, daemon->timing.drain_window);
  for (;;) {
    auto next = co_await (acceptor.accept() || window.async_wait(as_tuple(asio::use_awaitable)));
    if (next.index() == 1) co_return;
    auto [ec, stream] = std::get<0>(std::move(next));
    if (ec) co_return;
    co_await take_client(daemon, std::move(stream));
  }
}

// Until every connection task has ended, or the limit.
asio::awaitable<void> settle_connections(const std::shared_ptr<DaemonShared>& daemon) {
  auto settling = daemon->request_capacity.acquire(kDaemonRequestCapacity,
                                                   async::deadline_after(daemon->timing.settle_limit));
  async::Acquisition settled = co_await std::move(settling);
  settled.permit.release();
}

// The reason goes to daemon.log and, for the client that launched this daemon and watches for it,
// into the start report: that client says it at once rather than waiting for a daemon that is gone.
// The log line goes first: the client returns as soon as it reads the report, and whoever it answers
// may look in the log (its hint names it) at once. A disk the line filled leaves the report its
// spare place in the socket folder.
Result<void> start_failed(const DataDir& dir, Error error) {
  append_daemon_log(dir, fmt::format("daemon failed to start: {}", error.message));
  write_daemon_start_report(dir, current_process_id(), error);
  return std::unexpected(std::move(error));
}

// A second daemon for a home leaves, and tells the client that launched it why: that client is
// served by the one already running, and must not take this one for a program that never ran.
Result<void> already_running(const DataDir& dir) { return start_failed(dir, already_running_error()); }

// A daemon serves once it has written its token, the last of its files. One that only listens may
// still fail on its pid or token (a full disk) and give its socket up, and a stopping one removed
// its token first: neither makes this daemon a second one, whose client would then find nobody.
asio::awaitable<bool> another_daemon_serves(const DataDir& dir) {
  auto running = co_await connect_daemon_socket(dir);
  if (!running) co_return false;
  running->stream.close();
  co_return read_daemon_token(dir.daemon_token_path()).has_value();
}

// Clients that found no daemon at the same moment each launch one, and the first to take the
// socket serves them all. One that finds the socket taken waits until the first serves, then
// leaves as a second daemon (`first_answers`), so that its client, which waits for an answer,
// finds the first instead of a failed start; should the first give up instead, the socket is
// taken here.
asio::awaitable<SocketResult<LocalListener>> listen_unless_first_answers(const DataDir& dir,
                                                                         const std::filesystem::path& path,
                                                                         bool& first_answers) {
  const auto deadline = std::chrono::steady_clock::now() + kFirstDaemonWait;
  for (;;) {
    auto listener = LocalListener::listen(path);
    const bool taken = !listener && listener.error().code == std::errc::address_in_use;
    if (!taken || std::chrono::steady_clock::now() >= deadline) {
      co_return listener;
    }
    if (co_await another_daemon_serves(dir)) {
      first_answers = true;
      co_return listener;
    }
    co_await async::sleep_for(kFirstDaemonPoll);
  }
}

// The token and pid files go only while they are this daemon's own: a folder made again under the
// same name may already hold another daemon's.
void remove_own_run_files(const DataDir& dir, const std::string& token) {
  std::error_code ignored;
  if (read_daemon_token(dir.daemon_token_path()) == token) std::filesystem::remove(dir.daemon_token_path(), ignored);
  auto pid = read_file_start(dir.daemon_pid_path(), 32);
  if (pid && *pid == std::to_string(current_process_id())) std::filesystem::remove(dir.daemon_pid_path(), ignored);
}

}  // namespace

HousekeepingLimits housekeeping_limits(const Config& config) {
  using std::chrono::seconds;
  return HousekeepingLimits{
      // As configured: a floor here would keep connections long past what the user asked for.
      .connection_idle = seconds(config.connection_idle_secs),
      .session_idle = seconds(std::max<std::uint64_t>(config.session_idle_close_secs, 60)),
      .idle_exit = seconds(std::max<std::uint64_t>(config.daemon_idle_exit_secs, 60)),
      .outputs_retention_hours = config.outputs_retention_hours,
  };
}

asio::awaitable<Result<void>> daemon_serve(DataDir dir, DaemonTiming timing) {
  if (co_await another_daemon_serves(dir)) co_return already_running(dir);
  // The configuration is read and checked before anything is written: a daemon that cannot serve
  // leaves no token, pid or socket behind for clients to wait on.
  auto ctx = load_request_context(dir);
  if (!ctx) co_return start_failed(dir, std::move(ctx.error()));
  auto path = daemon_socket_path(dir, true);
  if (!path) {
    const bool too_long = path.error().code == std::errc::filename_too_long;
    co_return start_failed(dir, error_new(too_long ? ErrorCode::Internal : ErrorCode::Daemon,
                                          fmt::format("{}: {}", too_long ? "pipe name" : "cannot listen",
                                                      path.error().message)));
  }
  bool first_answers = false;
  auto listening = listen_unless_first_answers(dir, *path, first_answers);
  auto listener = co_await std::move(listening);
  if (first_answers) co_return already_running(dir);
  if (!listener) {
    // The pipe's descriptor failures name themselves ("pipe security: {}").
    std::string message = listener.error().message;
    if (!message.starts_with("pipe security: ")) message = fmt::format("cannot listen: {}", message);
    co_return start_failed(dir, error_new(ErrorCode::Daemon, std::move(message)));
  }
  // This task runs on a strand; each client gets a strand of its own beside it, made from the
  // acceptor's executor, so that one is the context's own.
  auto ex = co_await asio::this_coro::executor;
  const asio::any_io_executor io = plain_io_executor(ex);
  auto acceptor = LocalAcceptor::open(io, *listener);
  // A start that fails once it listens gives its socket up before it says why: the client it tells
  // goes on at once, and a daemon launched next must not find this one's socket and leave, taking
  // it for a running daemon.
  auto give_up = [&](Error error) {
    { LocalListener released = std::move(*listener); }
    if (acceptor) acceptor->close();
    return start_failed(dir, std::move(error));
  };
  if (!acceptor) {
    co_return give_up(error_new(ErrorCode::Daemon, fmt::format("cannot listen: {}", acceptor.error().message)));
  }

  // Both whole or not at all (a full disk leaves no empty file: the writer removes its temporary
  // and names the file it failed on). The token goes last, as the sign a client waits for that this
  // daemon has started: nothing after it can fail, so a client never takes for started a daemon
  // that gives up on its pid; a pid without its token is removed again. Neither is flushed to the
  // disk: they describe this process, which no crash of the machine outlives, and a flush on a disk
  // busy with others' writes can hold the start up for seconds while clients wait.
  const std::string token = random_id(32);
  const AtomicWriteOptions unflushed{.sync_folder = false, .sync_file = false};
  if (auto written = write_file_atomically(dir.daemon_pid_path(), std::to_string(current_process_id()), unflushed);
      !written) {
    co_return give_up(std::move(written.error()));
  }
  if (auto written = write_file_atomically(dir.daemon_token_path(), token, unflushed); !written) {
    std::error_code ignored;
    std::filesystem::remove(dir.daemon_pid_path(), ignored);
    co_return give_up(std::move(written.error()));
  }

  auto daemon = std::make_shared<DaemonShared>();
  daemon->token = token;
  daemon->dir = dir;
  daemon->home_mark = mark_home(dir);
  daemon->timing = timing;
  daemon->limits = housekeeping_limits(ctx->config);
  JsonValue start_fields = JsonValue::object();
  start_fields["version"] = build_version_string();
  start_fields["config"] = config_for_event(ctx->config);
  daemon->engine = new_engine(std::move(*ctx), true);
  append_daemon_log(dir, fmt::format("daemon started, version {}, home {}", build_version_string(),
                                     utf8::to_valid_lossy(path_utf8(dir.root))));
  log_event("daemon_start", std::move(start_fields));
  daemon->start = daemon->clock();

  asio::co_spawn(asio::make_strand(io), daemon_housekeeping(daemon), asio::detached);
  const std::uint64_t seen = daemon->engine->stop_notify.generation();
  co_await (accept_loop(daemon, *acceptor) && wind_down(daemon, seen));

  // The last answers (the shutdown's among them) are written; the socket stays bound until the
  // files are gone, so a client waiting for this daemon to go away cannot start the next one while
  // it still holds the socket and files.
  co_await settle_connections(daemon);
  asio::steady_timer grace(ex, timing.stop_grace);
  co_await grace.async_wait(as_tuple(asio::use_awaitable));
  remove_own_run_files(dir, token);
  append_daemon_log(dir, "daemon stopped");
  // The socket file and its lock file go before the socket stops answering; what was already
  // queued on it is still answered.
  { LocalListener released = std::move(*listener); }
  co_await drain_queued(daemon, *acceptor);
  acceptor->close();
  co_await settle_connections(daemon);
  co_return Result<void>{};
}

}  // namespace pelk

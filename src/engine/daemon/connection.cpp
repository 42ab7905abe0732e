#include "engine/daemon/connection.h"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "core/channel/build_version.h"
#include "core/channel/daemon_refusal.h"
#include "core/channel/envelope.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/protocol/request_json.h"
#include "core/protocol/response.h"
#include "engine/daemon/answer_text.h"
#include "engine/daemon/foreground.h"
#include "engine/daemon/home_watch.h"
#include "engine/daemon_log.h"
#include "platform/free_memory.h"
#include "platform/local_socket.h"
#include "platform/peer_user.h"

namespace pelk {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kRequestReadChunk = 65536;

bool load_is_busy(bool busy, const EngineLoad& load) {
  return busy || load.open_sessions > 0 || load.forwards > 0 || load.active_operations > 0;
}

// The same comparison time wherever the texts differ.
bool token_matches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

Error lines_budget_error(const LineBudget& budget) {
  return error_with_hint(
      error_new(ErrorCode::Busy, fmt::format("daemon request line budget exhausted ({} MiB being read at once); request "
                                             "was not dispatched",
                                             budget.cap() / 1048576)),
      "try again when the large requests in flight (file writes) are done");
}

// The line, an error of the reader, or none when the time allowed passed first. The allowance
// grows with what has arrived, so a large line (a 64 MiB file write) that keeps coming is read
// whole while a stalled one is still dropped. Every byte held counts against the daemon's budget
// for lines in reading (`hold`), which refuses the line as BUSY once it is spent.
asio::awaitable<std::optional<Result<std::string>>> read_request_line(LocalStream& stream, std::string prefix,
                                                                      std::chrono::milliseconds limit,
                                                                      LineBudgetHold& hold, const LineBudget& budget) {
  JsonLineReader reader(std::move(prefix));
  std::vector<char> buffer(kRequestReadChunk);
  const auto start = std::chrono::steady_clock::now();
  std::size_t received = 0;
  asio::steady_timer timer(stream.get_executor());
  for (;;) {
    timer.expires_at(start + request_line_allowance(limit, received));
    std::error_code ec;
    auto step = co_await (stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec)) ||
                          timer.async_wait(asio::use_awaitable));
    if (step.index() == 1) co_return std::nullopt;
    const std::size_t n = std::get<0>(step);
    if (ec == asio::error::eof) co_return reader.finish();
    if (ec) co_return fail(ErrorCode::Io, ec.message());
    received += n;
    if (!hold.grow(n)) co_return fail(lines_budget_error(budget));
    if (auto done = reader.feed(std::string_view(buffer.data(), n))) co_return std::move(*done);
  }
}

// The answer to a line that is no envelope. A client of another build may be sending a request this
// daemon does not know: say so, and what a restart would close.
Error undecodable(const DaemonShared& daemon, std::string_view line, const DecodeError& why) {
  const std::string own = build_version_string();
  auto value = parse_json_value(line);
  if (value && value->is_object()) {
    auto version = value->find("version");
    if (version != value->end() && version->is_string() && version->get<std::string>() != own) {
      const std::string client = version->get<std::string>();
      EngineLoad load = engine_load(*daemon.engine);
      return error_with_hint(
          error_new(ErrorCode::Daemon,
                    fmt::format("the running daemon ({}) is another build than this pelk ({}) and does not know this "
                                "request: {}",
                                own, client, why.text())),
          fmt::format("`pelk daemon restart` loads this build but closes {} session(s) and {} forward(s) other agents "
                      "may use",
                      load.open_sessions, load.forwards));
    }
  }
  return bad_request_error(why);
}

// A second hand-back after going idle comes this much later: past release_when_idle's one per
// second, after the tail of the request that was last.
constexpr std::chrono::milliseconds kReleaseSettle{1500};

asio::awaitable<void> release_after_settling(std::shared_ptr<DaemonShared> daemon) {
  asio::steady_timer settle(co_await asio::this_coro::executor, kReleaseSettle);
  (void)co_await settle.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (daemon->active_requests.load() == 0) daemon->release_when_idle();
}

// A token this daemon does not know may be a client of the folder made again after this daemon's
// was removed: the daemon looks, and if so tells the client it is leaving, so that the client
// waits for it to go instead of being refused until the idle exit. A stopping daemon removes its
// token file before its socket, and a client that read the file then hears that the daemon is
// going, not that its token is wrong.
asio::awaitable<Error> token_refusal(std::shared_ptr<DaemonShared> daemon, Error refusal) {
  auto looking = leave_if_home_lost(daemon);
  if (co_await std::move(looking)) co_return home_lost_error();
  if (daemon->engine->stop_begun()) co_return daemon_stopping_error();
  co_return refusal;
}

// A daemon that stops because its folder went is leaving, whatever stop its requests meet (the
// connection's look, or the engine's once the leave began behind it): its client must wait for it
// and start the folder's own, not take it for a stop someone asked for. A folder replaced by a copy
// of itself lets the clients' token through, so this is said to them too.
Error stopping_refusal(const DaemonShared& daemon) {
  return daemon.home_lost.load() ? home_lost_error() : daemon_stopping_error();
}

Result<JsonValue> said_as_leaving(const DaemonShared& daemon, Result<JsonValue> outcome) {
  if (!outcome && daemon_refusal_of(outcome.error()) == DaemonRefusal::Stopping) {
    return fail(stopping_refusal(daemon));
  }
  return outcome;
}

}  // namespace

void DaemonShared::release_when_idle() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_release.load();
  const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
  if (now - last < second || !last_release.compare_exchange_strong(last, now)) return;
  release_free_memory();
}

std::chrono::milliseconds request_line_allowance(std::chrono::milliseconds limit, std::uint64_t received) {
  return limit + std::chrono::milliseconds(received * 1000 / kRequestLineRate);
}

BuildRule decide_build_rule(std::string_view daemon_version, std::string_view client_version,
                            const Request& request, bool observer, bool busy, const EngineLoad& load) {
  // A client of any build may look for us and stop us.
  const bool any_build = std::holds_alternative<req::Ping>(request.body) ||
                         std::holds_alternative<req::Shutdown>(request.body);
  if (daemon_version == client_version || any_build) return BuildRule::Serve;
  const bool same = protocols_match(client_version, daemon_version);
  if (observer) return same ? BuildRule::Serve : BuildRule::Mismatch;
  if (!load_is_busy(busy, load)) return BuildRule::Mismatch;
  return same ? BuildRule::ServeNamingDaemon : BuildRule::BusyOtherProtocol;
}

asio::awaitable<void> serve_connection(std::shared_ptr<DaemonShared> daemon, async::Permit permit, LocalStream stream) {
  auto peer = peer_credentials(stream.native_handle());
  if (!peer || !peer_is_this_user(*peer)) {
    append_daemon_log(daemon->dir, peer ? fmt::format("refused a connection from uid {} (pid {})", peer->uid, peer->pid)
                                        : fmt::format("refused a connection: {}", peer.error().message));
    co_return;
  }

  std::string prefix = expected_token_prefix(daemon->token);
  LineBudgetHold line_bytes(daemon->line_budget);
  auto line = co_await read_request_line(stream, std::move(prefix), daemon->timing.read_limit, line_bytes,
                                         daemon->line_budget);
  if (!line || !*line) {
    // Early answers: the line never arrived whole, or was refused while it arrived.
    Error early = line ? std::move(line->error()) : error_new(ErrorCode::Timeout, "daemon request read timed out");
    if (daemon_refusal_of(early) == DaemonRefusal::InvalidToken) {
      auto refusing = token_refusal(daemon, std::move(early));
      early = co_await std::move(refusing);
    }
    const std::string refusal = serialize_response(std::move(early));
    (void)co_await write_json_line(stream, refusal);
    co_return;
  }
  if ((*line)->empty()) co_return;

  auto envelope = decode_envelope(**line);
  // Decoded, the line's text is no longer needed (the request holds what it carries): its bytes
  // leave the budget for lines in reading.
  if (envelope) {
    std::string().swap(**line);
    line_bytes.release();
  }
  const bool counted = !envelope || !envelope->observer;
  if (counted) {
    daemon->last_active_secs.store(daemon->seconds_since_start());
    daemon->active_requests.fetch_add(1);
  }
  // The answered count is read first: a request answered between the two reads then leaves both
  // counts or neither before they are compared (it leaves `active_requests` first, below), so it
  // never looks unanswered.
  const std::uint64_t answered = daemon->answered_requests.load();
  const bool busy = daemon->active_requests.load() >= answered + 2;
  std::string method = "?";

  Result<JsonValue> outcome = std::unexpected(Error{});
  std::optional<std::string> daemon_member;
  // A served request writes its own answer, as soon as it has run and before its trace is written.
  std::optional<Result<void>> served;
  if (!envelope) {
    outcome = std::unexpected(undecodable(*daemon, **line, envelope.error()));
  } else {
    method = std::string(envelope->request.method_name());
    const std::string own = build_version_string();
    const bool is_shutdown = std::holds_alternative<req::Shutdown>(envelope->request.body);
    if (!is_shutdown && daemon->engine->stop_begun()) {
      // Said whatever the token: a stopping daemon removes its token file before its socket, and a
      // client reading it then must hear that the daemon is going, not that its token is wrong.
      outcome = fail(stopping_refusal(*daemon));
    } else if (!token_matches(envelope->token, daemon->token)) {
      auto refusing = token_refusal(daemon, invalid_token_error());
      Error refused = co_await std::move(refusing);
      outcome = std::unexpected(std::move(refused));
    } else {
      EngineLoad load = engine_load(*daemon->engine);
      switch (decide_build_rule(own, envelope->version, envelope->request, envelope->observer, busy,
                                load)) {
        case BuildRule::Mismatch:
          outcome = std::unexpected(version_mismatch_error(own, envelope->version));
          break;
        case BuildRule::BusyOtherProtocol:
          outcome = fail(ErrorCode::Daemon,
                         fmt::format("the running daemon ({}) speaks another protocol than this pelk ({}) and is busy: "
                                     "{} session(s), {} forward(s)",
                                     own, envelope->version, load.open_sessions, load.forwards),
                         fmt::format("`pelk daemon restart` closes those {} session(s) and {} forward(s) (other agents "
                                     "may be using them); or keep using the pelk build that started the daemon",
                                     load.open_sessions, load.forwards));
          break;
        case BuildRule::ServeNamingDaemon:
          daemon_member = own;
          [[fallthrough]];
        case BuildRule::Serve: {
          ClientInfo client;
          client.pid = static_cast<std::uint32_t>(peer->pid);
          client.cwd = envelope->client_cwd;
          if (envelope->client_pid != client.pid) client.reported_pid = envelope->client_pid;
          AnswerLine answer_line = [daemon, daemon_member](Result<JsonValue> result) {
            return answer_text(said_as_leaving(*daemon, std::move(result)), daemon_member);
          };
          // Answered from the moment its answer goes out: the client may ask again (of another build,
          // after `daemon start`) before this task has resumed from writing it.
          auto answering = [daemon, counted] {
            if (counted) daemon->answered_requests.fetch_add(1);
          };
          auto handled = serve_foreground(daemon, stream, std::move(envelope->request), std::move(client),
                                          std::move(answer_line), answering);
          served = co_await std::move(handled);
          break;
        }
      }
    }
  }

  bool went_idle = false;
  if (counted) {
    went_idle = daemon->active_requests.fetch_sub(1) == 1;
    if (served) daemon->answered_requests.fetch_sub(1);
    daemon->last_active_secs.store(daemon->seconds_since_start());
  }
  Result<void> written;
  if (served) {
    written = std::move(*served);
  } else {
    const std::string answer = answer_text(std::move(outcome), daemon_member);
    written = co_await write_json_line(stream, answer);
  }
  if (!written) {
    append_daemon_log(daemon->dir, fmt::format("write response failed: {} for client pid {} (it exited or timed out "
                                               "before the reply): {}",
                                               method, peer->pid, written.error().message));
  }
  (void)permit;
  if (went_idle) {
    daemon->release_when_idle();
    // What the request's own tail frees after its answer (its trace, a copy's pipelines winding
    // down) is handed back by a second pass a moment later, if nothing came since: otherwise it
    // would wait for the next housekeeping pass. Its own task, so the slot is free at once.
    asio::co_spawn(stream.get_executor(), release_after_settling(daemon), asio::detached);
  }
}

}  // namespace pelk

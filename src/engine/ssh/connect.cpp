/*
 * Builds a logged-in connection to a host, directly, through a proxy command or over a jump host.
 * connect_host() first obtains the hop, if there is one, and connect_transport() then reads the
 * known hosts, runs the Handshake and logs in. The handshake and the login have separate time
 * limits. Failures come back as a StepFailure whose time-out flag decides which diagnosis is made,
 * and the transport record and the host-key outcome slot, filled along the way, supply the
 * evidence for it.
 */
#include "engine/ssh/connect.h"

#include <atomic>
#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text/redact.h"
#include "engine/ssh/algorithm_policy.h"
#include "engine/ssh/auth_driver.h"
#include "engine/ssh/connect_diagnostics.h"
#include "engine/ssh/connect_probe.h"
#include "engine/ssh/jump.h"
#include "engine/ssh/proxy_command.h"
#include "engine/ssh/ssh_error.h"
#include "engine/ssh/ssh_prefix.h"
#include "store/ssh_config_env.h"

namespace pelk {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t millis_since(Clock::time_point start, Clock::time_point now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// How the handshake step ended when it did not give a connection.
struct StepFailure {
  Error error;
  // Kept apart from the error because connect_transport() replaces a time-out's error with a fresh
  // diagnosis but classifies the others.
  bool timed_out = false;
};

// The transport, then the key exchange and the host-key check, all before `deadline`.
struct Handshake {
  // The reference members are borrowed from connect_transport(), whose coroutine frame must
  // outlive run().
  const Host& host;
  const ConnectContext& ctx;
  const std::optional<JumpHop>& hop;
  const SshClientConfig& client;
  const ClientHandler& handler;
  asio::any_io_executor ex;
  Clock::time_point deadline;
  ConnectTransport kind;
  std::shared_ptr<ssh::TransportRecord> record;  // set once TCP is up

  asio::awaitable<std::expected<std::unique_ptr<ssh::Transport>, StepFailure>> open_transport() {
    using namespace asio::experimental::awaitable_operators;
    if (kind == ConnectTransport::Hop) {
      asio::steady_timer timer(ex, deadline);
      // Whichever finishes first ends the other. A failed open is a returned value and not an
      // exception, so it also wins the race at index 0 and is reported below; index 1 means the
      // timer ran out.
      auto raced = co_await (open_indirect_stream(host, hop, ex) || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) {
        co_return std::unexpected(StepFailure{error_new(ErrorCode::Timeout, "jump channel timed out"), true});
      }
      auto stream = std::move(std::get<0>(raced));
      if (!stream) co_return std::unexpected(StepFailure{stream.error(), false});
      co_return std::move(*stream);
    }
    // No timer is needed here, since starting the command is not awaited; the key exchange over it
    // is bounded by the deadline in options().
    if (kind == ConnectTransport::Proxy) {
      auto stream = spawn_proxy_command(host, ex);
      if (!stream) co_return std::unexpected(StepFailure{stream.error(), false});
      co_return std::move(*stream);
    }
    std::error_code os_error;
    auto tcp = co_await ssh::tcp_connect(host.host, host.port, deadline, &os_error);
    if (!tcp) {
      const bool timed_out = tcp.error().code == ErrorCode::Timeout;
      if (!timed_out && os_error.value() == ECONNRESET) {
        // The server's side completed the handshake and reset at once: TCP came up, and
        // nothing arrived before the reset.
        record = std::make_shared<ssh::TransportRecord>();
        co_return std::unexpected(StepFailure{diagnose_tcp_handshake_failure(os_error.message(), ""), false});
      }
      // A time-out keeps its flag here, so the classified error is dropped later in favour of
      // diagnose_connect_timeout().
      co_return std::unexpected(StepFailure{classify_tcp_error(os_error, host), timed_out});
    }
    record = std::make_shared<ssh::TransportRecord>();
    co_return std::move(*tcp);
  }

  ssh::ConnectOptions options() const {
    ssh::ConnectOptions o;
    o.user = host.user;
    o.executor = ex;
    o.blocking = ctx.blocking;
    o.deadline = deadline;
    o.keepalive_interval = std::chrono::seconds(client.keepalive_secs.value_or(0));
    o.keepalive_count_max = static_cast<int>(client.keepalive_count_max);
    auto lists = libssh_algorithm_options(client.preferences);
    o.key_exchange = lists.key_exchange;
    o.host_key_types = lists.host_keys;
    o.ciphers = lists.ciphers;
    o.macs = lists.macs;
    o.compression = effective_compression(host, ctx.config);
    // The callback owns a copy of the client settings, because the member is only a reference.
    o.configure_session = [client = client](ssh_session_struct* session) { return apply_client_config(session, client); };
    o.check_host_key = host_key_hook(handler, ctx.blocking);
    // Null for a hop or a proxy command, since open_transport() makes a record for TCP alone.
    o.record = record;
    return o;
  }

  // What a failed key exchange over this transport means.
  Error diagnose(const Error& error) const {
    if (error.code == ErrorCode::HostKeyMismatch) return error;  // the outcome slot tells the rest
    switch (kind) {
      // `record` can be dereferenced here because open_transport() sets it before it returns a TCP
      // stream.
      case ConnectTransport::Tcp: return diagnose_tcp_handshake_failure(without_ssh_prefix(error.message), record->first_bytes());
      case ConnectTransport::Hop: return error_from_ssh(without_ssh_prefix(error.message));
      case ConnectTransport::Proxy:
        // Both the command line and its stderr output are redacted before they become part of an
        // error message.
        return with_proxy_command_hint(error_from_ssh(without_ssh_prefix(error.message)), redact_secrets(*host.proxy_command),
                                       redact_secrets(proxy_stderr_text()));
    }
    return error;
  }

  asio::awaitable<std::expected<std::shared_ptr<ssh::Connection>, StepFailure>> run() {
    auto transport = co_await open_transport();
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    // Named first: g++ 12 destroys a temporary of a co_await expression twice, and these options
    // hold an executor, callbacks and a shared record.
    ssh::ConnectOptions settings = options();
    auto connecting = ssh::Connection::connect(std::move(*transport), std::move(settings));
    auto conn = co_await std::move(connecting);
    if (!conn) {
      // Comes before the proxy's stderr text is read, by diagnose() here or by the time-out report
      // in connect_transport().
      if (kind == ConnectTransport::Proxy) co_await settle_proxy_stderr();
      if (conn.error().code == ErrorCode::Timeout) co_return std::unexpected(StepFailure{conn.error(), true});
      co_return std::unexpected(StepFailure{diagnose(conn.error()), false});
    }
    co_return std::move(*conn);
  }
};

AuthContext auth_context(const ConnectContext& ctx) {
  AuthContext a;
  a.config = ctx.config;
  a.secrets = ctx.secrets;
  a.data_dir = ctx.data_dir;
  // Without a home directory in the context, the user's own is looked up.
  a.home = ctx.home ? ctx.home : user_home_dir();
  a.agent_socket = ctx.agent_socket;
  a.blocking = ctx.blocking;
  return a;
}

// The login, bounded: at the deadline the connection is closed under it, which ends every
// request the login is waiting for.
asio::awaitable<Result<std::string>> login_within(const ConnectContext& ctx, const Host& host,
                                                  const std::shared_ptr<ssh::Connection>& conn,
                                                  Clock::duration limit, const std::string& target) {
  // Shared with the timer handler, which may still run after this coroutine has ended. The handler
  // holds the connection weakly, so a pending timer does not keep it alive.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto timer_executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(timer_executor, limit);
  timer.async_wait([expired, weak = std::weak_ptr<ssh::Connection>(conn)](std::error_code ec) {
    // A cancelled timer arrives here with an error code, so a login that ended in time is not
    // marked as expired.
    if (ec) return;
    expired->store(true);
    if (auto c = weak.lock()) c->close();
  });
  auto label = co_await authenticate_session(auth_context(ctx), host, *conn);
  timer.cancel();
  // Tested before the login's own result: closing the connection makes the login fail with some
  // other error, which would hide the real cause. A login that succeeds just as the timer fires is
  // reported as timed out too.
  if (expired->load()) co_return fail(ErrorCode::Timeout, fmt::format("authentication to {} timed out", target));
  co_return label;
}

}  // namespace

JumpHop as_jump_hop(std::shared_ptr<const HostConnection> conn) {
  JumpHop hop;
  hop.alias = conn->alias;
  hop.connection = conn->connection;
  // Moved last, because the lines above still read through `conn`. The hop then keeps the whole
  // HostConnection alive, including any hop below it.
  hop.keep_alive = std::move(conn);
  return hop;
}

asio::awaitable<Result<HostConnection>> connect_transport(const Host& host, const ConnectContext& ctx,
                                                          std::optional<JumpHop> hop) {
  const auto start = Clock::now();
  ClientHandler handler;
  handler.check = build_host_key_check(host, ctx.config, ctx.data_dir.own_known_hosts_path());
  // Refused before the handshake: scanning a huge file inside it would only end as a time-out.
  auto sizes = co_await run_blocking(ctx.blocking, [&] { return check_known_hosts_sizes(handler.check.files); });
  if (!sizes) co_return fail(sizes.error());
  auto known = co_await run_blocking(ctx.blocking, [&] {
    return known_host_key_types(handler.check.files, handler.check.host, handler.check.port);
  });
  auto client = build_client_config(host, ctx.config, known);
  if (!client) co_return fail(client.error());

  const auto limit_secs = handshake_limit_secs(ctx.config);
  const std::string target = connect_target(host);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (ctx.io) ex = *ctx.io;
  // The deadline starts here, so reading the known_hosts files and connecting the jump hosts do
  // not use up the handshake's time.
  Handshake step{host, ctx, hop, *client, handler, ex, Clock::now() + std::chrono::seconds(limit_secs),
                 connect_transport_of(host, hop.has_value()), nullptr};
  auto conn = co_await step.run();
  if (!conn) {
    StepFailure& failure = conn.error();
    std::optional<std::string> received;
    // Stays empty when no record exists: the TCP connect failed without a reset, or the transport
    // was a hop or a proxy command. An existing record with no bytes means that TCP came up and
    // the server stayed silent.
    if (step.record) received = step.record->first_bytes();
    bool tun = false;
    if (should_probe_local_tun(received)) {
      if (ctx.tun_probe) {
        tun = co_await ctx.tun_probe(host.port);
      } else {
        tun = co_await probe_local_tun(host.port);
      }
    }
    if (failure.timed_out) {
      co_return fail(diagnose_connect_timeout(step.kind, received, tun, target, limit_secs,
                                              redact_secrets(proxy_stderr_text())));
    }
    // The tunnel hint takes precedence over the classification below, which uses the host-key
    // outcome.
    if (tun) co_return fail(with_tun_hint(std::move(failure.error)));
    co_return fail(classify_connect_failure(std::move(failure.error), host, handler.outcome->get()));
  }

  const auto auth_start = Clock::now();
  // The login gets twice the handshake limit, counted afresh: with a limit of 10 seconds, up to 10
  // for the handshake and then up to 20 for the login.
  auto label = co_await login_within(ctx, host, *conn, std::chrono::seconds(2 * limit_secs), target);
  if (!label) {
    (*conn)->close();
    co_return fail(label.error());
  }
  if (auto banner = co_await (*conn)->auth_banner()) handler.auth_banner->set(*banner);

  HostConnection out;
  out.connection = *conn;
  out.alias = host.alias;
  out.auth = std::move(*label);
  out.banner = handler.auth_banner->get();
  out.host_key_outcome = handler.outcome->get();
  out.remote_forwards = handler.remote_forwards;
  out.created = Clock::now();
  // Covers this whole function, login included, but not the jump chain. With the login starting at
  // 300 ms and ending at 450 ms, `connect_ms` is 450 and `auth_ms` is 150.
  out.connect_ms = millis_since(start, out.created);
  out.auth_ms = millis_since(auth_start, out.created);
  // The result owns the hop, so the connection that carries this one lives at least as long as the
  // result does.
  out.via = std::move(hop);
  co_return out;
}

asio::awaitable<Result<HostConnection>> connect_host(const Host& host, const ConnectContext& ctx) {
  // The chain starts with this host's own alias and is handed on to whichever function builds the
  // hop.
  std::vector<std::string> chain{host.alias};
  // Begins as a success without a hop; a builder that leaves it empty gives a connection without a
  // jump host.
  Result<std::optional<JumpHop>> hop = std::optional<JumpHop>();
  if (ctx.jump) {
    hop = co_await ctx.jump(host, std::move(chain));
  } else {
    hop = co_await connect_jump_chain(host, ctx, std::move(chain));
  }
  if (!hop) co_return fail(hop.error());
  co_return co_await connect_transport(host, ctx, std::move(*hop));
}

}  // namespace pelk

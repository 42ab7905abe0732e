#include "engine/ssh/connect.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/ssh/algorithm_policy.h"
#include "engine/ssh/connect_diagnostics.h"
#include "engine/ssh/ssh_error.h"

namespace pelk {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t millis_since(Clock::time_point start, Clock::time_point now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace

JumpHop as_jump_hop(std::shared_ptr<const HostConnection> conn) {
  JumpHop hop;
  hop.alias = conn->alias;
  hop.connection = conn->connection;
  hop.keep_alive = std::move(conn);
  return hop;
}

asio::awaitable<Result<HostConnection>> connect_transport(const Host& host, const ConnectContext& ctx,
                                                          std::optional<JumpHop> hop) {
  const auto start = Clock::now();
  ClientHandler handler;
  handler.check = build_host_key_check(host, ctx.config, ctx.data_dir.own_known_hosts_path());
  auto known = known_host_key_types(handler.check.files, handler.check.host, handler.check.port);
  auto client = build_client_config(host, ctx.config, known);
  if (!client) co_return fail(client.error());
  if (hop) co_return fail(ErrorCode::Internal, "jump hosts are not supported yet");
  if (host.proxy_command) co_return fail(ErrorCode::Internal, "ProxyCommand is not supported yet");

  const auto limit = std::chrono::seconds(handshake_limit_secs(ctx.config));
  const auto deadline = Clock::now() + limit;
  std::error_code os_error;
  auto tcp = co_await ssh::tcp_connect(host.host, host.port, deadline, &os_error);
  if (!tcp) co_return fail(classify_connect_failure(classify_tcp_error(os_error, host), host, std::nullopt));

  ssh::ConnectOptions options;
  options.user = host.user;
  options.executor = ctx.io;
  options.blocking = ctx.blocking;
  options.deadline = deadline;
  auto lists = libssh_algorithm_options(client->preferences);
  options.key_exchange = lists.key_exchange;
  options.host_key_types = lists.host_keys;
  options.ciphers = lists.ciphers;
  options.macs = lists.macs;
  options.compression = effective_compression(host, ctx.config);
  options.check_host_key = host_key_hook(handler, ctx.blocking);
  auto conn = co_await ssh::Connection::connect(std::move(*tcp), std::move(options));
  if (!conn) co_return fail(classify_connect_failure(conn.error(), host, handler.outcome->get()));

  const auto auth_start = Clock::now();
  if (!host.key) co_return fail(ErrorCode::Auth, "no key configured");
  auto auth = co_await (*conn)->auth_publickey_file(*host.key, "");
  if (!auth) co_return fail(auth.error());
  if (*auth != ssh::AuthStatus::Success) co_return fail(ErrorCode::Auth, "key refused");

  HostConnection out;
  out.connection = *conn;
  out.alias = host.alias;
  out.auth = "publickey";
  out.banner = co_await (*conn)->auth_banner();
  out.host_key_outcome = handler.outcome->get();
  out.remote_forwards = handler.remote_forwards;
  out.created = Clock::now();
  out.connect_ms = millis_since(start, out.created);
  out.auth_ms = millis_since(auth_start, out.created);
  out.via = std::move(hop);
  co_return out;
}

asio::awaitable<Result<HostConnection>> connect_host(const Host& host, const ConnectContext& ctx) {
  std::optional<JumpHop> hop;
  if (ctx.jump) {
    std::vector<std::string> chain{host.alias};
    auto got = co_await ctx.jump(host, std::move(chain));
    if (!got) co_return fail(got.error());
    hop = std::move(*got);
  }
  co_return co_await connect_transport(host, ctx, std::move(hop));
}

}  // namespace pelk

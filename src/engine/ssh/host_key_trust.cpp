/*
 * Runs a key exchange only to learn which key a server presents, compares that key with
 * known_hosts, and replaces the recorded entries when the caller passes the matching fingerprint.
 * trust_host_key finds the host, brings up its jump hop and prepares a check that refuses the key;
 * show_host_key then connects with it. The key comes back through the shared ClientHandler, not as
 * a return value, so presented_key is read once the connection attempt is over. File work goes
 * through run_blocking.
 */
#include "engine/ssh/host_key_trust.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/json/value.h"
#include "core/text/utf8.h"
#include "engine/ssh/algorithm_policy.h"
#include "engine/ssh/auth_trail.h"
#include "engine/ssh/connect_diagnostics.h"
#include "engine/ssh/jump.h"
#include "engine/ssh/ssh_error.h"
#include "engine/ssh/ssh_prefix.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk {
namespace {

using Clock = std::chrono::steady_clock;

// Opens the transport and runs the key exchange far enough for the check to see the key; the
// check refuses it, so no login is attempted. The error of a failure before that.
asio::awaitable<std::optional<Error>> show_host_key(const Host& host, const ConnectContext& ctx,
                                                    const std::optional<JumpHop>& hop, const SshClientConfig& client,
                                                    const ClientHandler& handler, asio::any_io_executor ex) {
  // One deadline covers opening the stream, the TCP connect and the handshake together, so a slow
  // first step leaves less time for the next. The jump chain was already connected by
  // trust_host_key and does not count against it.
  const auto deadline = Clock::now() + std::chrono::seconds(handshake_limit_secs(ctx.config));
  std::unique_ptr<ssh::Transport> transport;
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, deadline);
    // Index 0 is the stream and index 1 the timer. A failed open also ends the race at index 0,
    // since its error is a returned Result and not an exception.
    auto raced = co_await (open_indirect_stream(host, hop, ex) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return std::nullopt;  // out of time: no key, no error of its own
    auto stream = std::move(std::get<0>(raced));
    if (!stream) co_return stream.error();
    transport = std::move(*stream);
  }
  // A null transport without an error means the host has neither a jump hop nor a proxy command,
  // so it is dialled directly.
  if (!transport) {
    std::error_code os_error;
    auto tcp = co_await ssh::tcp_connect(host.host, host.port, deadline, &os_error);
    if (!tcp) {
      // Running out of time gives no error here either, so the caller reports that no host key was
      // presented.
      if (tcp.error().code == ErrorCode::Timeout) co_return std::nullopt;
      co_return classify_tcp_error(os_error, host);
    }
    transport = std::move(*tcp);
  }
  ssh::ConnectOptions o;
  o.user = host.user;
  o.executor = ex;
  o.deadline = deadline;
  // Zero turns the keepalive off: start_keepalive returns at once for an interval that is not
  // positive.
  o.keepalive_interval = std::chrono::milliseconds(0);
  auto lists = libssh_algorithm_options(client.preferences);
  o.key_exchange = lists.key_exchange;
  o.host_key_types = lists.host_keys;
  o.ciphers = lists.ciphers;
  o.macs = lists.macs;
  o.configure_session = [client](ssh_session_struct* s) { return apply_client_config(s, client); };
  o.check_host_key = host_key_hook(handler, std::nullopt);
  auto conn = co_await ssh::Connection::connect(std::move(transport), std::move(o));
  if (conn) {
    (*conn)->close();
    co_return std::nullopt;
  }
  // HostKeyMismatch is the expected end, because the capture-only check refuses whatever key it is
  // shown. Only other failures are worth passing on.
  if (conn.error().code == ErrorCode::Timeout || conn.error().code == ErrorCode::HostKeyMismatch) co_return std::nullopt;
  co_return error_from_ssh(without_ssh_prefix(conn.error().message));
}

Result<Host> find_named_host(const ConnectContext& ctx, std::string_view name) {
  if (ctx.find_host) return ctx.find_host(name);
  return find_host(open_host_store(ctx.data_dir), name);
}

}  // namespace

asio::awaitable<Result<JsonValue>> trust_host_key(const ConnectContext& ctx, std::string_view name,
                                                  std::optional<std::string> fingerprint,
                                                  const DropPooledConnections& drop_pooled) {
  auto host = find_named_host(ctx, name);
  if (!host) co_return fail(host.error());

  // The chain starts with the target itself, so a jump setting that leads back to it is caught: if
  // a jumps through b and b through a, the error reads "a -> b -> a".
  std::vector<std::string> chain{host->alias};
  Result<std::optional<JumpHop>> hop = std::optional<JumpHop>();
  if (ctx.jump) {
    hop = co_await ctx.jump(*host, std::move(chain));
  } else {
    hop = co_await connect_jump_chain(*host, ctx, std::move(chain));
  }
  if (!hop) co_return fail(hop.error());

  ClientHandler handler;
  handler.check = build_host_key_check(*host, ctx.config, ctx.data_dir.own_known_hosts_path());
  handler.check.strict = true;
  // With capture_only, verify_server_host_key returns before it opens a file. Strict alone would
  // also keep it from recording an unknown key, but would let a known one through to the login.
  handler.check.capture_only = true;
  // The key types already on record for this host go into the client configuration. The lambda may
  // capture by reference because this coroutine waits for it and its frame stays alive.
  auto known = co_await run_blocking(ctx.blocking, [&] {
    return known_host_key_types(handler.check.files, handler.check.host, handler.check.port);
  });
  auto client = build_client_config(*host, ctx.config, known);
  if (!client) co_return fail(client.error());

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (ctx.io) ex = *ctx.io;
  auto failed = co_await show_host_key(*host, ctx, *hop, *client, handler, ex);
  // Lets go of the jump connection now that the stream through it is finished with, before the
  // file work below.
  hop->reset();
  // The captured key decides, not the error: once a key was seen, a failure reported by
  // show_host_key is ignored.
  auto presented = handler.presented_key->get();
  if (!presented) {
    if (failed) co_return fail(*failed);
    co_return fail(ErrorCode::Connect, fmt::format("{}:{} did not present a host key", host->host, host->port));
  }

  const std::string presented_fp = sha256_fingerprint(presented->blob);
  const auto& check = handler.check;
  auto status = co_await run_blocking(ctx.blocking, [&] {
    auto files = known_hosts_path(ctx.data_dir.own_known_hosts_path(), host->known_hosts_files,
                                  ctx.config.use_system_known_hosts);
    return find_known_host_key(files, check.host, check.port, *presented);
  });
  const std::string status_text = known_host_status_text(status);

  JsonValue out = JsonValue::object();
  out["host"] = std::string(name);
  out["presented_fingerprint"] = presented_fp;
  out["algorithm"] = presented->algorithm;
  // This is the standing before any write, so a successful replacement can still report the key as
  // changed or unknown.
  out["status"] = status_text;
  // Without a fingerprint the call ends here and has written nothing.
  if (!fingerprint) {
    out["trusted"] = false;
    co_return out;
  }

  // Surrounding whitespace from a pasted value is dropped; beyond that the text must match
  // exactly, prefix and letter case included.
  const std::string confirmed(utf8::trim_space(*fingerprint));
  if (confirmed != presented_fp) {
    co_return fail(Error{ErrorCode::HostKeyMismatch,
                         fmt::format("{} now presents {}, not the confirmed {}", name, presented_fp, confirmed),
                         "nothing was changed; verify the fingerprint again"});
  }
  // Confirming the fingerprint does not override a revocation, so this has to stay ahead of the
  // write.
  if (status.kind == KnownHostStatus::Kind::Revoked) {
    co_return fail(ErrorCode::HostKeyMismatch,
                   fmt::format("{}: key {} is revoked ({})", name, presented_fp, status_text));
  }
  // One replacement of the file: the old entries go and the new line comes in the same write,
  // so a failure leaves the file as it was.
  auto removed = co_await run_blocking(ctx.blocking, [&] {
    // Only our own file is handed over for rewriting; the host's own known_hosts files and the
    // system one are left alone.
    return replace_known_host_entries(check.files.own, check.host, check.port, *presented);
  });
  if (!removed) co_return fail(removed.error());
  // Comes after the write has succeeded, so a failed replacement leaves the pool untouched. An
  // empty callback is skipped.
  if (drop_pooled) drop_pooled(name);

  out["trusted"] = true;
  out["removed_old_entries"] = *removed;
  out["trusted_fingerprint"] = presented_fp;
  co_return out;
}

}  // namespace pelk

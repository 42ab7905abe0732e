// Opening one authenticated SSH connection to a host: the transport (a jump host's channel, a
// ProxyCommand or TCP), the handshake under the algorithm policy with the host-key check, and
// the login, each bounded in time; a failure names the stage, the cause and the next step.
//
// Usage (the pool passes its own jump connector so each hop is a pooled connection):
//
//   ConnectContext ctx{.data_dir = dir, .config = config, .secrets = secrets, .io = io, .blocking = pool};
//   auto conn = co_await connect_host(host, ctx);
//   if (!conn) co_return fail(conn.error());   // CONNECT, TIMEOUT, AUTH, HOST_KEY_MISMATCH, ...
//   auto ch = co_await conn->connection->exec("uptime");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/client_events.h"
#include "engine/ssh/connection.h"
#include "engine/ssh/host_key_verify.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/host.h"
#include "store/secret_store.h"

namespace pelk {

// The authenticated connection of a jump host that a target's connection runs over.
struct JumpHop {
  std::string alias;
  std::shared_ptr<ssh::Connection> connection;
  // Whatever must live as long as every connection over this hop (the pool's record of it).
  std::shared_ptr<const void> keep_alive;
};

// Gives the hop a connection to `host` runs over (none when the host has no jump). `chain`
// names the hosts already on the way, to refuse cycles.
using JumpConnector =
    std::function<asio::awaitable<Result<std::optional<JumpHop>>>(const Host& host, std::vector<std::string> chain)>;

struct ConnectContext {
  DataDir data_dir;
  Config config;
  SecretStore secrets;
  // Where connections run: the run time's io_context executor (not a strand). None: the
  // executor of the calling coroutine.
  std::optional<asio::any_io_executor> io;
  // Where blocking work runs (key files, known_hosts, the agent's socket). None: inline.
  std::optional<asio::any_io_executor> blocking;
  // Finds a jump host by name. None: find_host over the data folder's host store.
  std::function<Result<Host>(std::string_view name)> find_host;
  // None: connect_host connects each hop of the jump chain itself, unpooled.
  JumpConnector jump;
  // The agent's socket. None: $SSH_AUTH_SOCK (unset or empty: no agent).
  std::optional<std::string> agent_socket;
  // The home folder whose .ssh holds the default identity files. None: the user's home.
  std::optional<std::filesystem::path> home;
  // Whether a local TUN proxy answers connections to the target's port even at a never-routed
  // address. None: probe_local_tun (connect_probe.h).
  std::function<asio::awaitable<bool>(std::uint16_t port)> tun_probe;
};

// One authenticated connection and what it learned on the way.
struct HostConnection {
  std::shared_ptr<ssh::Connection> connection;
  std::string alias;
  std::string auth;                                // the method label that logged in
  std::optional<std::string> banner;               // the server's authentication banner
  std::optional<HostKeyOutcome> host_key_outcome;  // none when the key was on record
  std::shared_ptr<RemoteForwards> remote_forwards;
  std::chrono::steady_clock::time_point created{};
  std::uint64_t connect_ms = 0;  // set-up, transport, handshake and login
  std::uint64_t auth_ms = 0;     // login alone
  std::optional<JumpHop> via;    // kept for as long as this connection lives
};

// The hop record for connections that run over `conn`.
JumpHop as_jump_hop(std::shared_ptr<const HostConnection> conn);

// One connection to `host` over `hop` (none: the host's ProxyCommand, else TCP). The handshake
// (transport included) has connect_timeout_secs (0 counts as 1); the login twice that.
asio::awaitable<Result<HostConnection>> connect_transport(const Host& host, const ConnectContext& ctx,
                                                          std::optional<JumpHop> hop);

// The whole road: the hop from ctx.jump (or the jump chain connected here), then
// connect_transport.
asio::awaitable<Result<HostConnection>> connect_host(const Host& host, const ConnectContext& ctx);

}  // namespace pelk

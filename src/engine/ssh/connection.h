// One SSH client connection: key exchange, host-key hook, authentication, channels,
// global requests and keepalive, over any Transport (transport.h).
//
// Model. Each Connection has one owner strand that makes every libssh call for its session,
// in non-blocking mode. The methods below may be called from any coroutine on any thread:
// they post their request to the owner and await the answer, so one slow channel never
// blocks the others and eight execs on one connection run in parallel. When the connection
// is lost (the transport ends, libssh fails, keepalives go unanswered) every pending and
// later operation fails with the session's error (code SESSION_CLOSED, or TIMEOUT for a
// keepalive time-out), and closed() turns true. Dropping the last shared_ptr (a Channel
// holds one) tears the session down. A Connection never reconnects: make a new one.
// Errors that come from libssh carry its text after "ssh: " (`without_ssh_prefix`, ssh_prefix.h, gives it back).
//
// Usage:
//
//   asio::awaitable<Result<std::string>> uptime(std::string host, std::string user, std::string key_path) {
//     auto deadline = async::Clock::now() + std::chrono::seconds(15);
//     auto tcp = co_await ssh::tcp_connect(host, 22, deadline);
//     if (!tcp) co_return fail(tcp.error());
//     ssh::ConnectOptions options;
//     options.user = user;
//     options.deadline = deadline;
//     options.check_host_key = my_known_hosts_check;   // refuse an unknown server here
//     auto conn = co_await ssh::Connection::connect(std::move(*tcp), options);
//     if (!conn) co_return fail(conn.error());
//     auto key = ssh::load_private_key(key_path, "");   // blocking: run on the blocking pool
//     if (!key) co_return fail(key.error());
//     auto auth = co_await (*conn)->auth_publickey(*key);
//     if (!auth) co_return fail(auth.error());
//     if (*auth != ssh::AuthStatus::Success) co_return fail(ErrorCode::Auth, "key refused");
//     auto ch = co_await (*conn)->exec("uptime");
//     if (!ch) co_return fail(ch.error());
//     std::string out;
//     for (;;) {
//       auto ev = co_await ch->read();
//       if (!ev) co_return fail(ev.error());
//       if (ev->kind == ssh::ChannelEvent::Kind::Stdout) out += ev->data;
//       if (ev->kind == ssh::ChannelEvent::Kind::Closed) break;
//     }
//     co_return out;   // ch->exit_status() holds the exit code
//   }
#pragma once

#include <chrono>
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

#include "core/async/wait_room.h"
#include "core/error.h"
#include "engine/ssh/channel.h"
#include "engine/ssh/pump.h"
#include "engine/ssh/transport.h"

struct ssh_key_struct;
struct ssh_session_struct;

namespace pelk::ssh {

class SessionOwner;

// The server's host key as the key exchange presented it.
struct HostKey {
  std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string base64;       // the key blob, as in a known_hosts line
  std::string fingerprint;  // "SHA256:" + unpadded Base64, as ssh-keygen -lf prints it
};

// A forwarded-tcpip channel the server opened for one of the connection's remote forwards:
// the address and port the server accepted on (as it reports them) and who connected there.
struct IncomingChannel {
  std::string address;
  std::uint32_t port = 0;
  std::string originator;
  std::uint32_t originator_port = 0;
  Channel channel;
  asio::any_io_executor executor;  // the connection's (not its owner strand): spawn the work here
};

// Takes each accepted forwarded-tcpip channel. It runs on the connection's executor (never on
// the owner strand) and must not wait: spawn the work. Dropping the channel closes it.
using IncomingChannelHandler = std::function<void(IncomingChannel)>;

// Runs right after the key exchange, before any authentication. An Error refuses the
// server: connect() closes the connection and returns that error unchanged.
using HostKeyHook = std::function<asio::awaitable<Result<void>>(const HostKey&)>;

struct ConnectOptions {
  std::string user;
  // Where the connection's owner and pump make their strands. Give the run time's
  // io_context executor (not a strand) so connections run in parallel; none: the executor
  // of the coroutine that calls connect().
  std::optional<asio::any_io_executor> executor;
  // Bounds the key exchange and the host-key check (the transport is opened before).
  async::Deadline deadline;
  // Keepalive every interval without traffic from the server; the connection is declared
  // lost after `keepalive_count_max` intervals without any answer. 0 turns it off.
  std::chrono::milliseconds keepalive_interval{30000};
  int keepalive_count_max = 3;
  HostKeyHook check_host_key;  // none: every key is accepted (tests, host-key capture)
  // Algorithm lists in libssh's comma-separated form; empty keeps libssh's defaults.
  std::string key_exchange, host_key_types, ciphers, macs;
  bool compression = false;
  // Runs on the new session before it connects, after the settings above (a whole client
  // configuration: algorithm lists, re-key limits); its error ends the connect unchanged.
  std::function<Result<void>(ssh_session_struct*)> configure_session;
  // Where blocking work (reading and decrypting key files) runs; none: inline.
  std::optional<asio::any_io_executor> blocking;
  // Filled with the first bytes the server sends; share it to diagnose a failed connect.
  std::shared_ptr<TransportRecord> record;
};

enum class AuthStatus : std::uint8_t {
  Success,
  Denied,   // this method failed; others may still work
  Partial,  // accepted, but the server wants another method as well
};

// The methods the server lists after a refused attempt (SSH_MSG_USERAUTH_FAILURE).
struct AuthMethods {
  bool none = false, password = false, publickey = false, keyboard_interactive = false,
       hostbased = false, gssapi = false;
};

struct KeyboardPrompt {
  std::string text;
  bool echo = false;
};

struct KeyboardChallenge {
  std::string name;
  std::string instruction;
  std::vector<KeyboardPrompt> prompts;
};

// Answers one keyboard-interactive round, one answer per prompt, or an error to give up
// (the error is returned from auth_keyboard_interactive unchanged). Rounds without prompts
// (OpenSSH sends one at the end) reach it too, so it can count every round; answer them with
// an empty list.
using KeyboardResponder = std::function<asio::awaitable<Result<std::vector<std::string>>>(const KeyboardChallenge&)>;

// A private key loaded for authentication (libssh's ssh_key behind a shared handle).
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::shared_ptr<ssh_key_struct> key) : key_(std::move(key)) {}
  ssh_key_struct* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

// Reads and, with `passphrase`, decrypts an OpenSSH or PEM private key file. Blocking
// (file I/O and the key derivation of encrypted keys): call it from the blocking pool.
// Fails with AUTH "cannot load key {path}: {libssh text}".
Result<PrivateKey> load_private_key(const std::filesystem::path& path, const std::string& passphrase);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Starts the session over `transport`, runs the key exchange and then the host-key check.
  // Fails with TIMEOUT at the deadline, with CONNECT and libssh's text when the handshake
  // breaks, or with the check's own error.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::unique_ptr<Transport> transport,
                                                                      ConnectOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const HostKey& host_key() const { return host_key_; }
  // The server's identification line ("SSH-2.0-OpenSSH_9.2p1 ...") without the line end.
  const std::string& server_banner() const { return server_banner_; }

  // Authentication, one attempt at a time, each a thin layer over libssh's call of the same
  // name. Denied and Partial are answers, not errors; an Error means the session failed.
  asio::awaitable<Result<AuthStatus>> auth_none();
  // The methods the server offered in its last refusal (after auth_none, typically).
  asio::awaitable<AuthMethods> auth_methods();
  asio::awaitable<Result<AuthStatus>> auth_publickey(PrivateKey key);
  // load_private_key (on the blocking executor when one was given) then auth_publickey.
  asio::awaitable<Result<AuthStatus>> auth_publickey_file(std::filesystem::path path, std::string passphrase);
  asio::awaitable<Result<AuthStatus>> auth_password(std::string password);
  asio::awaitable<Result<AuthStatus>> auth_keyboard_interactive(KeyboardResponder responder);
  // Tries every identity of the agent at $SSH_AUTH_SOCK (or `socket_path`), in the agent's
  // order. libssh talks to the agent with blocking I/O on the owner strand.
  asio::awaitable<Result<AuthStatus>> auth_agent(std::string socket_path = {});
  // The last user-authentication banner the server sent, if any.
  asio::awaitable<std::optional<std::string>> auth_banner();

  // A session channel. A refusal by a live server (typically sshd's MaxSessions) is BUSY
  // with libssh's text; use is_channel_refusal(). A dead session gives SESSION_CLOSED.
  asio::awaitable<Result<Channel>> open_session();
  // The same, waiting for the server's answer until `deadline` only: past it, TIMEOUT
  // (is_unanswered_open), while the session goes on; a channel the server grants later is closed.
  asio::awaitable<Result<Channel>> open_session(async::Deadline deadline);
  // open_session, then an exec request for `command`.
  asio::awaitable<Result<Channel>> exec(std::string command);
  // A direct-tcpip channel to `host`:`port` as the server resolves and reaches it.
  // A refusal is CONNECT with libssh's text (which carries the server's reason).
  asio::awaitable<Result<Channel>> open_direct_tcpip(std::string host, std::uint16_t port,
                                                     std::string originator = "127.0.0.1",
                                                     std::uint16_t originator_port = 0);

  // Global requests, queued one at a time behind keepalives (libssh keeps one outstanding).
  // tcpip_forward returns the bound port. Port 0 is refused with USAGE: libssh (0.10 to 0.12)
  // reads the port the server chose out of whatever packet it holds last; with other channels
  // streaming that is often the head of a packet still coming in, so it names a wrong port and
  // throws that packet's framing off (another channel loses data).
  asio::awaitable<Result<std::uint16_t>> tcpip_forward(std::string address, std::uint16_t port);
  asio::awaitable<Result<void>> cancel_tcpip_forward(std::string address, std::uint16_t port);
  // Where forwarded-tcpip channels go. Without a handler the server's channel opens are refused;
  // they are looked for only after a tcpip_forward succeeded on this connection.
  void on_forwarded_channel(IncomingChannelHandler handler);

  // True once the session has ended for any reason; never goes back.
  bool closed() const;
  // Why it ended (none while it is open or after a plain close()).
  std::optional<Error> close_reason() const;
  // Ends the session now; pending operations fail with SESSION_CLOSED "ssh: connection closed".
  void close();
  // Completes when the session has ended.
  asio::awaitable<void> wait_closed();
  Traffic traffic() const;
  TransportKind transport_kind() const;

 private:
  friend class SessionOwner;
  struct Private {};

 public:
  Connection(Private, std::shared_ptr<SessionOwner> owner);
  SessionOwner& owner() const { return *owner_; }

 private:
  asio::awaitable<Result<Channel>> open_channel(int kind, std::string host, std::uint16_t port,
                                                std::string originator, std::uint16_t originator_port,
                                                async::Deadline deadline);
  std::shared_ptr<SessionOwner> owner_;
  HostKey host_key_;
  std::string server_banner_;
  std::optional<asio::any_io_executor> blocking_;
};

// True for the error open_session gives when a live server refused the channel.
inline bool is_channel_refusal(const Error& e) { return e.code == ErrorCode::Busy; }

// The error of an open_session whose deadline passed before the server answered.
inline constexpr std::string_view kUnansweredOpen = "ssh: the server did not answer the channel open";
inline bool is_unanswered_open(const Error& e) { return e.code == ErrorCode::Timeout && e.message == kUnansweredOpen; }

}  // namespace pelk::ssh

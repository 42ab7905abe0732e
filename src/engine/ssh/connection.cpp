// The public face of a connection: every call posts to the owner and awaits its answer.
#include "engine/ssh/connection.h"

#include <mutex>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/ssh/private_key_import.h"
#include "engine/ssh/session_owner.h"
#include "core/file_bounds.h"
#include "core/runtime.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/secret_text.h"

namespace pelk::ssh {

namespace {

// Both connect() and load_private_key call this, since a key may be loaded before any connection
// exists. call_once makes a second thread wait until ssh_init has returned.
void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// For the methods that have no challenge round: keeps the status of the owner's answer and passes
// an error through.
asio::awaitable<Result<AuthStatus>> auth_result(Reply<SessionOwner::AuthStep> reply) {
  auto step = co_await reply.get();
  if (!step) co_return pelk::fail(step.error());
  co_return step->status;
}

}  // namespace

Result<PrivateKey> load_private_key(const std::filesystem::path& path, const std::string& passphrase) {
  init_libssh_once();
  // Read here rather than by libssh: only a regular file is taken, and a pipe at the path never
  // holds the login up.
  auto text = read_bounded_file(path, kKeyFileBound);
  // Only the message of the read error is kept; its code becomes AUTH, so a missing file and a
  // wrong passphrase look alike to a caller that tests the code.
  if (!text) return fail(ErrorCode::Auth, naming_file(text.error(), path, "cannot load key").message);
  SecretText held(*text);
  held.append(std::string_view("\0", 1));  // libssh wants a terminated string
  // The key text now lives in held; without the wipe the first buffer would be freed with the key
  // still in it.
  wipe_bytes(text->data(), text->size());
  ssh_key key = nullptr;
  // An empty passphrase goes on as null, so "none given" and "empty" are the same thing to the
  // importer.
  int rc = import_private_key_base64(held.view().data(), passphrase.empty() ? nullptr : passphrase.c_str(), &key);
  if (rc != SSH_OK || !key) {
    return fail(ErrorCode::Auth,
                fmt::format("cannot load key {}: not a private key, or a wrong passphrase", path_utf8(path)));
  }
  // The deleter frees the key with the last PrivateKey copy, which lets requests queued on the
  // owner hold copies of their own.
  return PrivateKey(std::shared_ptr<ssh_key_struct>(key, [](ssh_key k) { ssh_key_free(k); }));
}

// make_shared needs a public constructor; the Private tag, which outside code cannot name, keeps
// creation in connect().
Connection::Connection(Private, std::shared_ptr<SessionOwner> owner) : owner_(std::move(owner)) {}

Connection::~Connection() {
  // The posted work uses only the owner it is handed and never this object, which may be gone when
  // it runs.
  owner_->post([](SessionOwner& o) { o.close_now(); });
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::connect(std::unique_ptr<Transport> transport,
                                                                         ConnectOptions options) {
  init_libssh_once();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (options.executor) ex = *options.executor;
  // The hook and the blocking executor are copied out before options is moved into the owner; both
  // are needed afterwards.
  HostKeyHook check = options.check_host_key;
  std::optional<asio::any_io_executor> blocking = options.blocking;
  auto owner = std::make_shared<SessionOwner>(ex, std::move(options));
  auto conn = std::make_shared<Connection>(Private{}, owner);
  conn->blocking_ = blocking;
  owner->set_connection(conn);
  Reply<SessionOwner::Handshake> kex;
  owner->start(std::move(transport), kex);
  auto hs = co_await kex.get();
  if (!hs) {
    // The failed session is ended explicitly on each error path, before the error goes back.
    conn->close();
    co_return pelk::fail(hs.error());
  }
  conn->host_key_ = hs->key;
  conn->server_banner_ = hs->banner;
  // The check runs in the calling coroutine, not on the owner strand, so it may wait for a user or
  // a file without holding up libssh calls. The caller has no connection yet, so no login can
  // start before the key is accepted.
  if (check) {
    auto ok = co_await check(conn->host_key_);
    if (!ok) {
      conn->close();
      co_return pelk::fail(ok.error());
    }
  }
  // The owner learns that the handshake is over only after the check, because the connect deadline
  // covers the check as well. Its answer is awaited, so an error at this point still fails the
  // connect.
  Reply<void> ended;
  owner->post([ended](SessionOwner& o) { o.end_handshake(ended); });
  auto done = co_await ended.get();
  if (!done) {
    conn->close();
    co_return pelk::fail(done.error());
  }
  co_return conn;
}

asio::awaitable<Result<AuthStatus>> Connection::auth_none() {
  Reply<SessionOwner::AuthStep> r;
  // A null user name makes libssh use the one set on the session; the other login calls do the
  // same.
  owner_->post([r](SessionOwner& o) { o.queue_auth([](ssh_session s) { return ssh_userauth_none(s, nullptr); }, r); });
  co_return co_await auth_result(r);
}

asio::awaitable<AuthMethods> Connection::auth_methods() {
  Reply<AuthMethods> r;
  owner_->post([r](SessionOwner& o) { r.set(o.auth_methods()); });
  auto m = co_await r.get();
  // A failed reply turns into a set with no methods, so an ended session looks like a server that
  // offers nothing; closed() tells them apart.
  co_return m ? *m : AuthMethods{};
}

asio::awaitable<Result<AuthStatus>> Connection::auth_publickey(PrivateKey key) {
  if (!key) co_return pelk::fail(ErrorCode::Usage, "no key to authenticate with");
  Reply<SessionOwner::AuthStep> r;
  owner_->post([r, key](SessionOwner& o) {
    // In non-blocking mode libssh may answer "again", and the same call must then be repeated. The
    // lambda therefore owns its key handle instead of referring to this coroutine's; auth_password
    // holds its password the same way.
    o.queue_auth([key](ssh_session s) { return ssh_userauth_publickey(s, nullptr, key.get()); }, r);
  });
  co_return co_await auth_result(r);
}

asio::awaitable<Result<AuthStatus>> Connection::auth_publickey_file(std::filesystem::path path, std::string passphrase) {
  // Capturing by reference is sound because path and passphrase live in this coroutine's frame,
  // which waits for the loading to finish.
  auto loading = run_blocking(blocking_, [&] { return load_private_key(path, passphrase); });
  Result<PrivateKey> key = co_await std::move(loading);
  if (!key) co_return pelk::fail(key.error());
  co_return co_await auth_publickey(*key);
}

asio::awaitable<Result<AuthStatus>> Connection::auth_password(std::string password) {
  Reply<SessionOwner::AuthStep> r;
  owner_->post([r, password = std::move(password)](SessionOwner& o) {
    o.queue_auth([password](ssh_session s) { return ssh_userauth_password(s, nullptr, password.c_str()); }, r);
  });
  co_return co_await auth_result(r);
}

asio::awaitable<Result<AuthStatus>> Connection::auth_keyboard_interactive(KeyboardResponder responder) {
  // No value starts the exchange; a value, even an empty list, answers the last challenge. With
  // one code prompt the rounds are: no value, challenge with one prompt, {"123456"}, challenge
  // without prompts, {}, final status.
  std::optional<std::vector<std::string>> answers;
  for (;;) {
    Reply<SessionOwner::AuthStep> r;
    owner_->post([r, answers](SessionOwner& o) { o.queue_kbdint(answers, r); });
    auto step = co_await r.get();
    if (!step) co_return pelk::fail(step.error());
    // A step without a challenge is the server's verdict, and the only way out of the loop that is
    // not an error.
    if (!step->challenge) co_return step->status;
    if (!responder && step->challenge->prompts.empty()) {
      answers.emplace();  // an empty round (OpenSSH sends one at the end): nothing to say
      continue;
    }
    if (!responder) co_return pelk::fail(ErrorCode::Auth, "keyboard-interactive prompts but nobody to answer them");
    auto given = co_await responder(*step->challenge);
    if (!given) co_return pelk::fail(given.error());
    answers = std::move(*given);
  }
}

asio::awaitable<Result<AuthStatus>> Connection::auth_agent(std::string socket_path) {
  Reply<SessionOwner::AuthStep> r;
  owner_->post([r, socket_path = std::move(socket_path)](SessionOwner& o) {
    o.queue_auth(
        [socket_path, first = true](ssh_session s) mutable {
          // The flag lives in the lambda, so repeated calls of one attempt set the option once,
          // before the first. An empty path leaves the choice of socket to libssh.
          if (first && !socket_path.empty()) ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, socket_path.c_str());
          first = false;
          return ssh_userauth_agent(s, nullptr);
        },
        r);
  });
  co_return co_await auth_result(r);
}

asio::awaitable<std::optional<std::string>> Connection::auth_banner() {
  Reply<std::optional<std::string>> r;
  owner_->post([r](SessionOwner& o) { r.set(o.auth_banner()); });
  auto b = co_await r.get();
  // Two cases give none: the owner's reply failed, or the server sent no banner.
  co_return b ? *b : std::nullopt;
}

asio::awaitable<Result<Channel>> Connection::open_channel(int kind, std::string host, std::uint16_t port,
                                                          std::string originator, std::uint16_t originator_port,
                                                          async::Deadline deadline) {
  Reply<Channel> r;
  // Weak, so that an open still waiting in the owner does not by itself keep the connection alive
  // after its users have dropped it.
  std::weak_ptr<Connection> self = weak_from_this();
  owner_->post([=](SessionOwner& o) {
    o.open_channel(static_cast<ChannelKind>(kind), host, port, originator, originator_port, self, r);
  });
  // Past the deadline only this wait ends. The error must carry exactly kUnansweredOpen, since
  // is_unanswered_open compares the whole message.
  co_return co_await r.get(deadline, kUnansweredOpen);
}

asio::awaitable<Result<Channel>> Connection::open_session() {
  // Without a deadline the wait lasts until the server answers or the session ends.
  return open_channel(static_cast<int>(ChannelKind::Session), {}, 0, {}, 0, std::nullopt);
}

asio::awaitable<Result<Channel>> Connection::open_session(async::Deadline deadline) {
  return open_channel(static_cast<int>(ChannelKind::Session), {}, 0, {}, 0, deadline);
}

asio::awaitable<Result<Channel>> Connection::open_direct_tcpip(std::string host, std::uint16_t port,
                                                               std::string originator, std::uint16_t originator_port) {
  return open_channel(static_cast<int>(ChannelKind::DirectTcpip), std::move(host), port, std::move(originator),
                      originator_port, std::nullopt);
}

asio::awaitable<Result<Channel>> Connection::exec(std::string command) {
  auto ch = co_await open_session();
  if (!ch) co_return ch;
  auto started = co_await ch->exec(std::move(command));
  // The caller gets the error alone; this coroutine's handle to the opened channel is dropped with
  // it.
  if (!started) co_return pelk::fail(started.error());
  co_return ch;
}

asio::awaitable<Result<std::uint16_t>> Connection::tcpip_forward(std::string address, std::uint16_t port) {
  if (port == 0) co_return pelk::fail(ErrorCode::Usage, "remote forward: pick a port (0 is not supported)");
  Reply<std::uint16_t> r;
  owner_->post([r, address = std::move(address), port](SessionOwner& o) {
    o.queue_global(SessionOwner::GlobalRequest{SessionOwner::GlobalKind::TcpipForward, address, port, r, false});
  });
  co_return co_await r.get();
}

// Address and port must be those given to tcpip_forward, as the server finds the forward by them.
// The reply type is shared with that call, and the port in it is dropped here.
asio::awaitable<Result<void>> Connection::cancel_tcpip_forward(std::string address, std::uint16_t port) {
  Reply<std::uint16_t> r;
  owner_->post([r, address = std::move(address), port](SessionOwner& o) {
    o.queue_global(SessionOwner::GlobalRequest{SessionOwner::GlobalKind::CancelForward, address, port, r, false});
  });
  auto done = co_await r.get();
  if (!done) co_return pelk::fail(done.error());
  co_return Result<void>{};
}

void Connection::on_forwarded_channel(IncomingChannelHandler handler) {
  // Returns before the handler is in place. Call it ahead of tcpip_forward, or early channels may
  // find no handler.
  owner_->post([handler = std::move(handler)](SessionOwner& o) mutable { o.set_incoming_handler(std::move(handler)); });
}

// The state queries read the owner straight from the caller's thread, without a post, so the owner
// must keep these values readable off its strand.
bool Connection::closed() const { return owner_->closed(); }
std::optional<Error> Connection::close_reason() const { return owner_->close_reason(); }
void Connection::close() {
  // Only asks for the end and returns at once; await wait_closed() to know that the session is
  // over.
  owner_->post([](SessionOwner& o) { o.close_now(); });
}
asio::awaitable<void> Connection::wait_closed() { return owner_->wait_closed(); }
Traffic Connection::traffic() const { return owner_->traffic(); }
TransportKind Connection::transport_kind() const { return owner_->transport_kind(); }

}  // namespace pelk::ssh

// The owner's life: start, the pass, readiness, failure and teardown.
#include "engine/ssh/session_owner.h"
#include "engine/ssh/ssh_prefix.h"

#include <asio/bind_executor.hpp>
#include <fmt/format.h>

namespace pelk::ssh {

namespace {

// A pass repeats while callbacks or progress made something new possible; past this many
// rounds it yields the strand and continues in a fresh pass.
constexpr int kMaxRounds = 64;

HostKey read_host_key(ssh_session session) {
  HostKey out;
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) return out;
  if (const char* type = ssh_key_type_to_char(ssh_key_type(key))) out.type = type;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
    out.base64 = b64;
    ssh_string_free_char(b64);
  }
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    if (char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len)) {
      out.fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return out;
}

}  // namespace

namespace detail {

ChannelHandle::~ChannelHandle() {
  if (!connection || !core) return;
  // The last handle is gone: nobody reads any more, so close and drop what still comes.
  connection->owner().post([id = core->id](SessionOwner& o) { o.channel_close(id, std::nullopt); });
}

}  // namespace detail

SessionOwner::SessionOwner(asio::any_io_executor io, ConnectOptions options)
    : io_(io),
      strand_(asio::make_strand(io)),
      options_(std::move(options)),
      watch_(io),
      deadline_timer_(strand_),
      keepalive_timer_(strand_) {}

SessionOwner::~SessionOwner() {
  // Normally torn down on the strand already; this covers a run time that stopped first.
  teardown();
}

void SessionOwner::start(std::unique_ptr<Transport> transport, Reply<Handshake> kex_done) {
  kex_reply_ = kex_done;
  transport_kind_ = transport->kind();
  // Made here, before anything runs on the strand, so traffic() may read pump_ from any thread.
  auto started = Pump::start(io_, std::move(transport), options_.record);
  if (!started) {
    post([e = started.error()](SessionOwner& self) { self.fail_session(e); });
    return;
  }
  pump_ = started->pump;
  libssh_fd_ = started->libssh_fd;
  post([](SessionOwner& self) { self.begin(); });
}

void SessionOwner::begin() {
  if (closed()) return;
  session_ = ssh_new();
  if (!session_) return fail_session(Error{ErrorCode::Internal, "ssh: cannot create a session", std::nullopt});
  // No ssh_config, no ~/.ssh, no known_hosts of libssh's own: host keys are checked by us.
  bool no = false;
  socket_t fd = static_cast<socket_t>(libssh_fd_);
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
  if (!options_.user.empty()) ssh_options_set(session_, SSH_OPTIONS_USER, options_.user.c_str());
  struct Algo {
    ssh_options_e a, b;  // both directions, where libssh has two options
    const std::string& value;
  };
  for (const Algo& algo : {Algo{SSH_OPTIONS_KEY_EXCHANGE, SSH_OPTIONS_KEY_EXCHANGE, options_.key_exchange},
                           Algo{SSH_OPTIONS_HOSTKEYS, SSH_OPTIONS_HOSTKEYS, options_.host_key_types},
                           Algo{SSH_OPTIONS_CIPHERS_C_S, SSH_OPTIONS_CIPHERS_S_C, options_.ciphers},
                           Algo{SSH_OPTIONS_HMAC_C_S, SSH_OPTIONS_HMAC_S_C, options_.macs}}) {
    if (algo.value.empty()) continue;
    if (ssh_options_set(session_, algo.a, algo.value.c_str()) != SSH_OK ||
        (algo.b != algo.a && ssh_options_set(session_, algo.b, algo.value.c_str()) != SSH_OK)) {
      return fail_session(Error{ErrorCode::Usage, fmt::format("ssh: {}", ssh_get_error(session_)), std::nullopt});
    }
  }
  ssh_options_set(session_, SSH_OPTIONS_COMPRESSION, options_.compression ? "yes" : "no");
  if (options_.configure_session) {
    if (auto configured = options_.configure_session(session_); !configured) return fail_session(configured.error());
  }
  ssh_set_blocking(session_, 0);

  // Readiness only: asio never reads or writes libssh's socket.
  if (std::error_code ec = watch_.start(libssh_fd_)) {
    return fail_session(Error{ErrorCode::Io, "ssh: cannot watch the session socket: " + ec.message(), std::nullopt});
  }
  if (options_.deadline) {
    deadline_timer_.expires_at(*options_.deadline);
    deadline_timer_.async_wait([self = shared_from_this()](std::error_code e) {
      if (e || self->closed()) return;
      self->fail_session(Error{ErrorCode::Timeout, "ssh: the handshake did not finish in time", std::nullopt}, true);
    });
  }
  run_pass();
}

void SessionOwner::end_handshake(Reply<void> reply) {
  if (closed()) {
    reply.set(pelk::fail(close_reason().value_or(Error{ErrorCode::SessionClosed, "ssh: connection closed", std::nullopt})));
    return;
  }
  deadline_timer_.cancel();
  reply.set({});
}

void SessionOwner::schedule_pass() {
  if (pass_posted_ || closed()) return;
  pass_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->run_pass(); });
}

void SessionOwner::run_pass() {
  pass_posted_ = false;
  if (closed() || !session_) return;
  int round = 0;
  for (; round < kMaxRounds; ++round) {
    dirty_ = false;
    if (state_.get() == State::Connecting) {
      step_connect();
      if (closed()) return;
    }
    if (!poll_libssh()) return;
    if (state_.get() == State::Connected) {
      step_auth();
      if (closed()) return;
      step_incoming();
      if (closed()) return;
      step_channels();
      if (closed()) return;
      step_globals();
      if (closed()) return;
    }
    if (!dirty_) break;
  }
  if (round == kMaxRounds) schedule_pass();
  finish_pass();
}

// libssh reads at most 4096 bytes per poll round, so poll until it has nothing more.
bool SessionOwner::poll_libssh() {
  if (!event_) return true;
  for (int i = 0; i < 4096; ++i) {
    int rc = ssh_event_dopoll(event_, 0);
    if (rc == SSH_AGAIN) return true;
    if (rc == SSH_ERROR) {
      // A lost connection fires no channel callback: we fail everything ourselves.
      fail_session(Error{ErrorCode::Connect, with_ssh_prefix(session_error_text("connection lost")), std::nullopt});
      return false;
    }
    dirty_ = true;
  }
  return true;
}

void SessionOwner::finish_pass() {
  if (closed() || !session_) return;
  // Outgoing packets wait inside libssh until it sees its socket writable.
  if (state_.get() != State::Connecting && ssh_blocking_flush(session_, 0) == SSH_ERROR) {
    fail_session(Error{ErrorCode::Connect, with_ssh_prefix(session_error_text("connection lost")), std::nullopt});
    return;
  }
  int status = ssh_get_status(session_);
  if (state_.get() != State::Connecting && (status & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
    fail_session(Error{ErrorCode::Connect, with_ssh_prefix(session_error_text("connection closed")), std::nullopt});
    return;
  }
  if (dirty_) schedule_pass();
  arm_read();
  if (status & SSH_WRITE_PENDING) arm_write();
}

void SessionOwner::arm_read() { arm(SocketWatch::Wait::Read, read_armed_); }
void SessionOwner::arm_write() { arm(SocketWatch::Wait::Write, write_armed_); }

// One readiness wait of each kind at a time; its completion runs a pass.
void SessionOwner::arm(SocketWatch::Wait what, bool& armed) {
  if (armed || !watch_.watching()) return;
  armed = true;
  watch_.async_wait(what, asio::bind_executor(strand_, [self = shared_from_this(), &armed](std::error_code ec) {
                      armed = false;
                      if (!ec) self->run_pass();
                    }));
}

void SessionOwner::step_connect() {
  int rc = ssh_connect(session_);
  if (!event_) {
    // The first call takes the descriptor (or fails before it does); only now has the
    // session a poll context to hand to an event. A call that took it and then failed writing
    // has closed it already: its session is in error, which nothing before the taking sets.
    libssh_owns_fd_ = static_cast<NativeSocket>(ssh_get_fd(session_)) == libssh_fd_ ||
                      (ssh_get_status(session_) & SSH_CLOSED_ERROR) != 0;
    event_ = ssh_event_new();
    if (event_) ssh_event_add_session(event_, session_);
  }
  // libssh clears O_NONBLOCK once it sees the socket writable and would then block
  // writing its whole buffer (a stalled upload): put it back after every call.
  if (static_cast<NativeSocket>(ssh_get_fd(session_)) == libssh_fd_) set_socket_nonblocking(libssh_fd_);
  if (rc == SSH_AGAIN) return;
  if (rc != SSH_OK) {
    fail_session(Error{ErrorCode::Connect, with_ssh_prefix(session_error_text("handshake failed")), std::nullopt});
    return;
  }
  state_.set(State::Connected);
  dirty_ = true;
  Handshake hs;
  hs.key = read_host_key(session_);
  if (const char* banner = ssh_get_serverbanner(session_)) hs.banner = banner;
  if (kex_reply_) kex_reply_->set(std::move(hs));
  kex_reply_.reset();
  start_keepalive();
}

std::string SessionOwner::session_error_text(const char* fallback) {
  const char* text = session_ ? ssh_get_error(session_) : nullptr;
  return text && *text ? text : fallback;
}

bool SessionOwner::session_alive() {
  if (!session_ || closed()) return false;
  int status = ssh_get_status(session_);
  return !(status & (SSH_CLOSED | SSH_CLOSED_ERROR)) && ssh_is_connected(session_);
}

bool SessionOwner::check_session() {
  if (session_alive()) return true;
  if (!closed()) fail_session(Error{ErrorCode::Connect, with_ssh_prefix(session_error_text("connection lost")), std::nullopt});
  return false;
}

std::string SessionOwner::server_banner() {
  const char* banner = session_ ? ssh_get_serverbanner(session_) : nullptr;
  return banner ? banner : "";
}

// Marks the session dead and answers everyone at once; the libssh objects go in a pass of
// their own, so a step that failed the session may still touch its channel record.
void SessionOwner::fail_session(Error error, bool abrupt) {
  if (closed()) return;
  {
    std::lock_guard lock(reason_mutex_);
    close_reason_ = error;
  }
  state_.set(State::Dead);
  if (kex_reply_) kex_reply_->set(pelk::fail(error));
  kex_reply_.reset();
  fail_everything(closed_error());
  if (abrupt && pump_) pump_->close();
  asio::post(strand_, [self = shared_from_this()] {
    // Whatever still got queued since is answered too: a reply dropped with its record would
    // leave its caller waiting for ever (and holding the connection and its own sockets).
    self->fail_everything(self->closed_error());
    self->teardown();
  });
}

void SessionOwner::close_now() {
  if (closed()) return;
  state_.set(State::Dead);
  if (kex_reply_) kex_reply_->set(pelk::fail(ErrorCode::SessionClosed, "ssh: connection closed"));
  kex_reply_.reset();
  fail_everything(Error{ErrorCode::SessionClosed, "ssh: connection closed", std::nullopt});
  teardown();
}

void SessionOwner::fail_everything(const Error& error) {
  for (auto& op : auths_) op.reply.set(pelk::fail(error));
  auths_.clear();
  for (auto& g : globals_) {
    if (g.reply) g.reply->set(pelk::fail(error));
  }
  globals_.clear();
  for (auto& [id, rec] : channels_) fail_channel(*rec, error);
}

Error SessionOwner::closed_error() const {
  Error e = close_reason().value_or(Error{ErrorCode::SessionClosed, "ssh: connection closed", std::nullopt});
  if (e.code != ErrorCode::Timeout) e.code = ErrorCode::SessionClosed;
  return e;
}

std::optional<Error> SessionOwner::close_reason() const {
  std::lock_guard lock(reason_mutex_);
  return close_reason_;
}

asio::awaitable<void> SessionOwner::wait_closed() {
  auto self = shared_from_this();
  co_await self->state_.wait_until([](State s) { return s == State::Dead; });
}

Traffic SessionOwner::traffic() const { return pump_ ? pump_->traffic() : Traffic{}; }

// Each descriptor is closed exactly once, by one owner: a second close of the same number
// would close whatever another thread opened under it meanwhile (the next connection's socket).
// libssh owns its descriptor once it took it and closes it on a failed write, which its
// disconnect message may be; with the descriptor given as an option its disconnect forgets it
// without closing. So once it took it, the option is cleared first and libssh closes it, whoever
// gets there first; one it never took (an early failure) is closed here.
void SessionOwner::teardown() {
  deadline_timer_.cancel();
  keepalive_timer_.cancel();
  watch_.stop();
  if (session_) {
    for (auto& [id, rec] : channels_) {
      if (rec->channel) ssh_remove_channel_callbacks(rec->channel, &rec->callbacks);
      rec->channel = nullptr;  // ssh_free frees them
    }
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    if (libssh_owns_fd_) ssh_options_set(session_, SSH_OPTIONS_FD, nullptr);
    ssh_disconnect(session_);
    if (!libssh_owns_fd_) close_socket(libssh_fd_);
    ssh_free(session_);
    session_ = nullptr;
  } else {
    close_socket(libssh_fd_);
  }
  libssh_fd_ = kNoSocket;
  channels_.clear();
}

}  // namespace pelk::ssh

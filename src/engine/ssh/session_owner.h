// Internal: the owner of one libssh session. Every member runs on the owner strand, and
// nothing else ever calls libssh for this session. Work arrives as posted requests, socket
// readiness and timers; each wake-up runs one pass (see run_pass in session_owner.cpp).
// libssh callbacks only append to buffers and set flags plus the dirty bit: they may fire
// inside any libssh call, for any channel, and must never call libssh or resume a coroutine.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/notifier.h"
#include "core/async/watched.h"
#include "engine/ssh/connection.h"
#include "platform/native_socket.h"
#include "platform/socket_watch.h"

namespace pelk::ssh {

// A one-shot answer from the owner to the coroutine that asked. The owner never waits on it;
// an asker that went away simply leaves the value to be destroyed.
template <class T>
class Reply {
 public:
  Reply() : ch_(std::make_shared<async::BoundedChannel<Result<T>>>(1)) {}
  void set(Result<T> value) const { ch_->try_send(value); }
  // With a deadline, an answer that has not come by then is TIMEOUT `expired`; the owner still
  // answers later, to nobody (a channel handed over that way closes itself).
  asio::awaitable<Result<T>> get(async::Deadline deadline = std::nullopt, std::string_view expired = {}) const {
    auto r = co_await ch_->receive(deadline);
    if (r.status == async::WaitStatus::TimedOut) co_return fail(ErrorCode::Timeout, std::string(expired));
    if (!r) co_return fail(ErrorCode::Timeout, "ssh: operation cancelled");
    co_return std::move(*r.item);
  }

 private:
  std::shared_ptr<async::BoundedChannel<Result<T>>> ch_;
};

namespace detail {

// What a Channel handle and the owner share: the inbox of events and the channel's flags.
struct ChannelCore {
  std::uint64_t id = 0;
  std::mutex mutex;
  std::deque<ChannelEvent> events;   // guarded by mutex
  std::size_t buffered = 0;          // data bytes in `events`
  std::optional<Error> error;        // the session ended before the channel did
  bool closed_delivered = false;     // Closed was handed to a reader
  bool held = false;                 // libssh holds data we did not take yet (backpressure)
  bool resume_asked = false;         // a reader asked the owner to drain held-back data
  std::optional<std::uint32_t> exit_status;
  std::optional<std::string> exit_signal;
  std::atomic<bool> closed{false};
  async::Notifier changed;
};

// The last copy of a Channel: closing the channel when it goes.
struct ChannelHandle {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<ChannelCore> core;
  ~ChannelHandle();
};

}  // namespace detail

enum class ChannelKind : int { Session = 0, DirectTcpip = 1, ForwardedTcpip = 2 };

class SessionOwner : public std::enable_shared_from_this<SessionOwner> {
 public:
  // A buffered channel takes no more from libssh beyond this; the server's window then stays
  // shut until a reader drains below kResumeBelow (libssh keeps the rest, see pull_held_back).
  static constexpr std::size_t kInboxHigh = 1 << 20;
  static constexpr std::size_t kResumeBelow = 256 << 10;

  SessionOwner(asio::any_io_executor io, ConnectOptions options);
  ~SessionOwner();

  // What the key exchange gave: the host key to check and the server's identification.
  struct Handshake {
    HostKey key;
    std::string banner;
  };
  // Starts the pump and the session; the reply comes after the key exchange.
  void start(std::unique_ptr<Transport> transport, Reply<Handshake> kex_done);
  // The host key was accepted: the connect deadline no longer applies.
  void end_handshake(Reply<void> reply);

  // Everything below is posted to the owner strand by the public classes.
  template <class F>
  void post(F&& f) {
    asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }
  asio::any_io_executor strand() const { return strand_; }

  // Ends the session: the connect gets `error`; every other pending operation gets it with
  // code SESSION_CLOSED (TIMEOUT stays TIMEOUT). `abrupt` also cuts the transport at once.
  void fail_session(Error error, bool abrupt = false);
  void close_now();         // a plain close asked for by the user
  bool closed() const { return state_.get() == State::Dead; }
  std::optional<Error> close_reason() const;
  // What operations get once the session has ended (SESSION_CLOSED, or TIMEOUT).
  Error closed_error() const;
  asio::awaitable<void> wait_closed();
  Traffic traffic() const;
  TransportKind transport_kind() const { return transport_kind_; }
  std::string server_banner();

  // Authentication (one at a time; the step runs until libssh stops answering SSH_AUTH_AGAIN).
  struct AuthStep {
    AuthStatus status = AuthStatus::Denied;
    std::optional<KeyboardChallenge> challenge;  // keyboard-interactive wants answers
  };
  void queue_auth(std::function<int(ssh_session)> call, Reply<AuthStep> reply);
  void queue_kbdint(std::optional<std::vector<std::string>> answers, Reply<AuthStep> reply);
  AuthMethods auth_methods();
  std::optional<std::string> auth_banner();

  // Channels.
  void open_channel(ChannelKind kind, std::string host, int port, std::string originator, int originator_port,
                    std::weak_ptr<Connection> connection, Reply<Channel> reply);
  enum class RequestKind { Pty, Shell, Exec, Subsystem, Env, WindowChange };
  struct ChannelRequest {
    RequestKind kind;
    std::string a, b;  // term / command / subsystem / env name, env value
    int cols = 0, rows = 0;
    Reply<void> reply;
    bool sent = false;  // libssh has it: call again for the answer
  };
  void channel_request(std::uint64_t id, ChannelRequest request);
  void channel_write(std::uint64_t id, std::string data, Reply<void> reply);
  void channel_eof(std::uint64_t id, Reply<void> reply);
  void channel_close(std::uint64_t id, std::optional<Reply<void>> reply);
  void channel_resume(std::uint64_t id);

  // Incoming forwarded-tcpip channels (owner_incoming.cpp).
  void set_connection(std::weak_ptr<Connection> connection) { connection_ = std::move(connection); }
  void set_incoming_handler(IncomingChannelHandler handler) { incoming_handler_ = std::move(handler); }

  // Global requests.
  enum class GlobalKind { Keepalive, TcpipForward, CancelForward };
  struct GlobalRequest {
    GlobalKind kind;
    std::string address;
    int port = 0;
    std::optional<Reply<std::uint16_t>> reply;
    bool sent = false;  // keepalive: sent, now waiting for its answer
  };
  void queue_global(GlobalRequest request);

 private:
  enum class State { Connecting, Connected, Dead };

  struct Write {
    std::string data;
    std::size_t offset = 0;
    Reply<void> reply;
  };

  struct ChannelRecord {
    std::uint64_t id = 0;
    SessionOwner* owner = nullptr;
    ChannelKind kind = ChannelKind::Session;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::shared_ptr<detail::ChannelCore> core;
    bool opening = true;
    std::string host, originator;
    int port = 0, originator_port = 0;
    std::weak_ptr<Connection> connection;
    std::optional<Reply<Channel>> open_reply;
    std::deque<ChannelRequest> requests;
    std::deque<Write> writes;
    std::vector<Reply<void>> eof_replies;
    bool eof_wanted = false, eof_sent = false;
    bool close_wanted = false, close_sent = false;
    std::vector<Reply<void>> close_replies;
    bool remote_closed = false;
    bool abandoned = false;        // no handle left: output is dropped
    bool held_back[2] = {false, false};  // libssh still holds stdout / stderr we did not take
    std::deque<ChannelEvent> deferred;   // EOF, exit and close that came after held-back data
  };

  // The pass and its parts (session_owner.cpp).
  void schedule_pass();
  void run_pass();
  bool poll_libssh();
  void finish_pass();
  void arm_read();
  void arm_write();
  void arm(SocketWatch::Wait what, bool& armed);
  void begin();
  void step_connect();
  bool check_session();
  void fail_everything(const Error& error);
  void teardown();
  std::string session_error_text(const char* fallback);
  bool session_alive();

  // Authentication (owner_auth.cpp).
  void step_auth();

  // Channels (owner_channels.cpp).
  void step_channels();
  bool step_open(ChannelRecord& rec);
  void step_requests(ChannelRecord& rec);
  void step_writes(ChannelRecord& rec);
  bool step_close(ChannelRecord& rec);
  void pull_held_back(ChannelRecord& rec);
  void release_channel(ChannelRecord& rec);
  void fail_channel(ChannelRecord& rec, const Error& error);
  ChannelRecord* find_channel(std::uint64_t id);
  void push_event(ChannelRecord& rec, ChannelEvent event);
  static void attach_callbacks(ChannelRecord& rec);  // ours, on rec.channel, for rec
  void flush_deferred(ChannelRecord& rec);  // the deferred control events, in arrival order
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
  static void on_eof(ssh_session, ssh_channel, void* user);
  static void on_close(ssh_session, ssh_channel, void* user);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* user);
  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                             const char* lang, void* user);

  // Incoming channel opens (owner_incoming.cpp).
  void step_incoming();
  void accept_forwarded(ssh_message msg);

  // Global requests and keepalive (global_requests.cpp).
  void step_globals();
  void start_keepalive();
  void on_keepalive_tick();

  asio::any_io_executor io_;
  asio::strand<asio::any_io_executor> strand_;
  ConnectOptions options_;
  async::Watched<State> state_{State::Connecting};
  std::optional<Error> close_reason_;  // owner strand writes; guarded by reason_mutex_ for readers
  mutable std::mutex reason_mutex_;

  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  NativeSocket libssh_fd_ = kNoSocket;  // the socketpair end handed to libssh
  bool libssh_owns_fd_ = false;          // libssh took it at its first ssh_connect
  SocketWatch watch_;                    // libssh_fd_'s readiness only
  bool read_armed_ = false, write_armed_ = false, pass_posted_ = false;
  bool dirty_ = false;
  std::shared_ptr<Pump> pump_;   // set before the first post, never changed after
  TransportKind transport_kind_ = TransportKind::Tcp;
  asio::steady_timer deadline_timer_;
  std::optional<Reply<Handshake>> kex_reply_;

  // Authentication in progress.
  struct AuthOp {
    std::function<int(ssh_session)> call;
    std::optional<std::vector<std::string>> kbd_answers;
    bool kbdint = false;
    Reply<AuthStep> reply;
  };
  std::deque<AuthOp> auths_;

  std::map<std::uint64_t, std::unique_ptr<ChannelRecord>> channels_;
  std::uint64_t next_channel_id_ = 1;

  std::weak_ptr<Connection> connection_;  // set before start; the handle of accepted channels
  IncomingChannelHandler incoming_handler_;
  bool listening_ = false;  // a tcpip-forward succeeded: the server may open channels to us

  std::deque<GlobalRequest> globals_;
  asio::steady_timer keepalive_timer_;
  std::uint64_t keepalive_seen_bytes_ = 0;
  int keepalive_missed_ = 0;
  // A server ignores global requests until the login is done, so a keepalive sent earlier would
  // never be answered and would hold every later global request behind it.
  bool logged_in_ = false;
};

}  // namespace pelk::ssh

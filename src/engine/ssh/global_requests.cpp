// Global requests and keepalive. libssh keeps a single global-request state per session:
// a second request started while one is outstanding would take the first one's answer. So
// requests run strictly one at a time, each call repeated until libssh stops answering
// SSH_AGAIN, and a keepalive stays at the head of the queue until its answer has come.
#include <algorithm>

#include <fmt/format.h>

#include <libssh/server.h>  // ssh_send_keepalive, which clients may call too

#include "engine/ssh/session_owner.h"

namespace pelk::ssh {

namespace {

// ssh_send_keepalive cannot tell us when its answer has arrived, and the session's request
// state stays pending until some global-request call looks at it. ssh_channel_cancel_forward
// does look, and reports: while a request is outstanding it only waits for that answer and
// sends nothing. Should the keepalive's answer already have been taken inside
// ssh_send_keepalive itself, this sends a cancel for a forward that cannot exist (a reserved
// name), which the server refuses: an answer all the same.
constexpr const char* kKeepaliveProbeAddress = "keepalive.pelk.invalid";

}  // namespace

void SessionOwner::queue_global(GlobalRequest request) {
  if (closed()) {
    if (request.reply) {
      request.reply->set(pelk::fail(closed_error()));
    }
    return;
  }
  globals_.push_back(std::move(request));
  schedule_pass();
}

void SessionOwner::step_globals() {
  while (!globals_.empty() && !closed()) {
    GlobalRequest& g = globals_.front();
    int rc = SSH_ERROR;
    int bound = 0;
    switch (g.kind) {
      case GlobalKind::Keepalive:
        if (!g.sent) {
          ssh_send_keepalive(session_);
          g.sent = true;
        }
        rc = ssh_channel_cancel_forward(session_, kKeepaliveProbeAddress, 0);
        break;
      case GlobalKind::TcpipForward:
        rc = ssh_channel_listen_forward(session_, g.address.c_str(), g.port, &bound);
        break;
      case GlobalKind::CancelForward:
        rc = ssh_channel_cancel_forward(session_, g.address.c_str(), g.port);
        break;
    }
    if (rc == SSH_AGAIN) return;
    std::string text = session_error_text("global request failed");
    if (!check_session()) return;
    dirty_ = true;
    if (rc == SSH_OK && g.kind == GlobalKind::TcpipForward) listening_ = true;
    if (g.reply) {
      // A refused keepalive is an answer; only the forwards care about the outcome.
      if (rc == SSH_OK) g.reply->set(static_cast<std::uint16_t>(g.port));
      else g.reply->set(pelk::fail(ErrorCode::Remote, text));
    }
    globals_.pop_front();
  }
}

void SessionOwner::start_keepalive() {
  if (options_.keepalive_interval.count() <= 0 || closed()) return;
  keepalive_timer_.expires_after(options_.keepalive_interval);
  keepalive_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->on_keepalive_tick();
  });
}

// Any byte from the server proves it alive. An interval without any sends a keepalive;
// more than keepalive_count_max such intervals in a row end the session.
void SessionOwner::on_keepalive_tick() {
  if (closed()) return;
  std::uint64_t seen = traffic().bytes_in;
  if (!logged_in_) {
    // The login has its own deadlines, and a person may take a while to type a password.
    keepalive_seen_bytes_ = seen;
    keepalive_missed_ = 0;
  } else if (seen != keepalive_seen_bytes_) {
    keepalive_seen_bytes_ = seen;
    keepalive_missed_ = 0;
  } else if (++keepalive_missed_ > options_.keepalive_count_max) {
    auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(options_.keepalive_interval * keepalive_missed_);
    std::string span = silent.count() % 1000 == 0 ? fmt::format("{}s", silent.count() / 1000)
                                                  : fmt::format("{}ms", silent.count());
    fail_session(Error{ErrorCode::Timeout, fmt::format("ssh: keepalive timeout: no answer from the server for {}", span),
                       std::nullopt},
                 true);
    return;
  } else {
    bool outstanding = std::any_of(globals_.begin(), globals_.end(),
                                   [](const GlobalRequest& g) { return g.kind == GlobalKind::Keepalive; });
    if (!outstanding) queue_global(GlobalRequest{GlobalKind::Keepalive, {}, 0, std::nullopt, false});
  }
  start_keepalive();
}

}  // namespace pelk::ssh

// The owner's side of channels: open, requests, writes within the server's window, EOF,
// close and free, and the callbacks that fill each channel's inbox.
#include "engine/ssh/session_owner.h"
#include "engine/ssh/ssh_prefix.h"

#include <algorithm>

namespace pelk::ssh {

namespace {

constexpr std::size_t kWriteChunk = 256 * 1024;

Error channel_gone() { return Error{ErrorCode::SessionClosed, "ssh: the channel is closed", std::nullopt}; }

}  // namespace

SessionOwner::ChannelRecord* SessionOwner::find_channel(std::uint64_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

void SessionOwner::open_channel(ChannelKind kind, std::string host, int port, std::string originator,
                                int originator_port, std::weak_ptr<Connection> connection, Reply<Channel> reply) {
  if (closed() || state_.get() != State::Connected) {
    reply.set(pelk::fail(closed_error()));
    return;
  }
  ssh_channel channel = ssh_channel_new(session_);
  if (!channel) {
    reply.set(pelk::fail(ErrorCode::Internal, with_ssh_prefix(session_error_text("cannot create a channel"))));
    return;
  }
  auto rec = std::make_unique<ChannelRecord>();
  rec->id = next_channel_id_++;
  rec->owner = this;
  rec->kind = kind;
  rec->channel = channel;
  rec->core = std::make_shared<detail::ChannelCore>();
  rec->core->id = rec->id;
  rec->host = std::move(host);
  rec->port = port;
  rec->originator = std::move(originator);
  rec->originator_port = originator_port;
  rec->connection = std::move(connection);
  rec->open_reply = std::move(reply);
  attach_callbacks(*rec);
  channels_.emplace(rec->id, std::move(rec));
  schedule_pass();
}

void SessionOwner::attach_callbacks(ChannelRecord& rec) {
  ssh_callbacks_init(&rec.callbacks);
  rec.callbacks.userdata = &rec;
  rec.callbacks.channel_data_function = &SessionOwner::on_data;
  rec.callbacks.channel_eof_function = &SessionOwner::on_eof;
  rec.callbacks.channel_close_function = &SessionOwner::on_close;
  rec.callbacks.channel_exit_status_function = &SessionOwner::on_exit_status;
  rec.callbacks.channel_exit_signal_function = &SessionOwner::on_exit_signal;
  ssh_set_channel_callbacks(rec.channel, &rec.callbacks);
}

void SessionOwner::channel_request(std::uint64_t id, ChannelRequest request) {
  // Once the session failed its records wait only for the cleanup: a call queued there now
  // would be dropped unanswered.
  ChannelRecord* rec = closed() ? nullptr : find_channel(id);
  if (!rec || rec->close_sent || rec->remote_closed) {
    request.reply.set(pelk::fail(closed() ? closed_error() : channel_gone()));
    return;
  }
  rec->requests.push_back(std::move(request));
  schedule_pass();
}

void SessionOwner::channel_write(std::uint64_t id, std::string data, Reply<void> reply) {
  ChannelRecord* rec = closed() ? nullptr : find_channel(id);
  if (!rec || rec->close_sent || rec->remote_closed || rec->eof_wanted) {
    reply.set(pelk::fail(closed() ? closed_error() : channel_gone()));
    return;
  }
  if (data.empty()) {
    reply.set({});
    return;
  }
  rec->writes.push_back(Write{std::move(data), 0, std::move(reply)});
  schedule_pass();
}

void SessionOwner::channel_eof(std::uint64_t id, Reply<void> reply) {
  ChannelRecord* rec = closed() ? nullptr : find_channel(id);
  if (!rec || rec->close_sent || rec->remote_closed) {
    reply.set(pelk::fail(closed() ? closed_error() : channel_gone()));
    return;
  }
  if (rec->eof_sent) {
    reply.set({});
    return;
  }
  rec->eof_wanted = true;
  rec->eof_replies.push_back(std::move(reply));
  schedule_pass();
}

// With no reply the last handle went away: close, and drop whatever still arrives.
void SessionOwner::channel_close(std::uint64_t id, std::optional<Reply<void>> reply) {
  // A dead session has closed every channel already.
  ChannelRecord* rec = closed() ? nullptr : find_channel(id);
  if (!rec) {
    if (reply) reply->set({});
    return;
  }
  if (!reply) {
    rec->abandoned = true;
    std::lock_guard lock(rec->core->mutex);
    rec->core->events.clear();
    rec->core->buffered = 0;
  }
  rec->close_wanted = true;
  if (reply) {
    if (rec->close_sent) reply->set({});
    else rec->close_replies.push_back(std::move(*reply));
  }
  schedule_pass();
}

void SessionOwner::channel_resume(std::uint64_t id) {
  ChannelRecord* rec = find_channel(id);
  if (!rec) return;
  {
    std::lock_guard lock(rec->core->mutex);
    rec->core->resume_asked = false;
  }
  schedule_pass();
}

void SessionOwner::step_channels() {
  for (auto it = channels_.begin(); it != channels_.end() && !closed();) {
    ChannelRecord& rec = *it->second;
    bool keep = true;
    if (rec.opening) keep = step_open(rec);
    if (closed()) return;
    if (keep && !rec.opening) {
      pull_held_back(rec);
      step_requests(rec);
      if (closed()) return;
      step_writes(rec);
      if (closed()) return;
      keep = !step_close(rec);
      if (closed()) return;
    }
    it = keep ? std::next(it) : channels_.erase(it);
  }
}

bool SessionOwner::step_open(ChannelRecord& rec) {
  int rc = rec.kind == ChannelKind::Session
               ? ssh_channel_open_session(rec.channel)
               : ssh_channel_open_forward(rec.channel, rec.host.c_str(), rec.port, rec.originator.c_str(),
                                          rec.originator_port);
  if (rc == SSH_AGAIN) return true;
  if (rc == SSH_OK) {
    rec.opening = false;
    dirty_ = true;
    auto connection = rec.connection.lock();
    if (!connection || !rec.open_reply) {
      rec.abandoned = true;
      rec.close_wanted = true;
    } else {
      auto handle = std::make_shared<detail::ChannelHandle>();
      handle->connection = std::move(connection);
      handle->core = rec.core;
      rec.open_reply->set(Channel(std::move(handle)));
    }
    rec.open_reply.reset();
    return true;
  }
  // Only the last error of the session is kept: read it before anything else.
  std::string text = session_error_text("channel open failed");
  if (!check_session()) return true;  // the session failed: everyone has been answered
  // A live server said no. For session channels that is sshd's MaxSessions (or a like limit);
  // the pool acts on BUSY by trying another connection.
  ErrorCode code = rec.kind == ChannelKind::Session ? ErrorCode::Busy : ErrorCode::Connect;
  if (rec.open_reply) rec.open_reply->set(pelk::fail(code, text));
  rec.open_reply.reset();
  release_channel(rec);
  return false;
}

void SessionOwner::step_requests(ChannelRecord& rec) {
  while (!rec.requests.empty()) {
    ChannelRequest& r = rec.requests.front();
    bool ended = rec.remote_closed || rec.close_sent;
    if (ended && !r.sent) {
      for (auto& q : rec.requests) q.reply.set(pelk::fail(channel_gone()));
      rec.requests.clear();
      return;
    }
    int rc = SSH_ERROR;
    switch (r.kind) {
      case RequestKind::Pty:
        rc = ssh_channel_request_pty_size(rec.channel, r.a.c_str(), r.cols, r.rows);
        break;
      case RequestKind::Shell:
        rc = ssh_channel_request_shell(rec.channel);
        break;
      case RequestKind::Exec:
        rc = ssh_channel_request_exec(rec.channel, r.a.c_str());
        break;
      case RequestKind::Subsystem:
        rc = ssh_channel_request_subsystem(rec.channel, r.a.c_str());
        break;
      case RequestKind::Env:
        rc = ssh_channel_request_env(rec.channel, r.a.c_str(), r.b.c_str());
        break;
      case RequestKind::WindowChange:
        rc = ssh_channel_change_pty_size(rec.channel, r.cols, r.rows);
        break;
    }
    r.sent = true;
    if (rc == SSH_AGAIN) {
      // No pass is owed while the answer is on its way: the packet that brings it wakes the
      // owner (marking it dirty would spin this loop until the server replies).
      // A fast command's reply, output, exit and close can all arrive in one read: the
      // answer is collected by the call above even after the close was seen. The server
      // answers before it closes, so with the close seen and no answer, none is coming.
      if (!ended) return;
      r.reply.set(pelk::fail(channel_gone()));
    } else if (rc == SSH_OK) {
      r.reply.set({});
    } else {
      std::string text = session_error_text("channel request failed");
      if (!check_session()) return;
      r.reply.set(pelk::fail(ErrorCode::Remote, text));
    }
    dirty_ = true;
    rec.requests.pop_front();
  }
}

// The server opens its window again without any signal libssh passes on (the "write won't
// block" callback fires only when libssh's own buffer empties): every pass looks again.
void SessionOwner::step_writes(ChannelRecord& rec) {
  if (!rec.writes.empty() && (rec.remote_closed || rec.close_sent)) {
    for (auto& w : rec.writes) w.reply.set(pelk::fail(channel_gone()));
    rec.writes.clear();
  }
  while (!rec.writes.empty()) {
    Write& w = rec.writes.front();
    bool failed = false;
    while (w.offset < w.data.size()) {
      std::size_t window = ssh_channel_window_size(rec.channel);
      if (window == 0) return;
      std::size_t n = std::min({window, w.data.size() - w.offset, kWriteChunk});
      int rc = ssh_channel_write(rec.channel, w.data.data() + w.offset, static_cast<uint32_t>(n));
      if (rc == SSH_ERROR) {
        std::string text = session_error_text("channel write failed");
        if (!check_session()) return;
        w.reply.set(pelk::fail(ErrorCode::Remote, text));
        failed = true;
        break;
      }
      if (rc <= 0) return;
      w.offset += static_cast<std::size_t>(rc);
    }
    if (!failed) w.reply.set({});
    rec.writes.pop_front();
    dirty_ = true;
  }
  if (rec.eof_wanted && !rec.eof_sent && !rec.close_sent) {
    // SSH_AGAIN here means the EOF is queued and only the flush is pending.
    int rc = ssh_channel_send_eof(rec.channel);
    if (rc == SSH_ERROR) {
      std::string text = session_error_text("sending EOF failed");
      if (!check_session()) return;
      for (auto& r : rec.eof_replies) r.set(pelk::fail(ErrorCode::Remote, text));
    } else {
      for (auto& r : rec.eof_replies) r.set({});
    }
    rec.eof_replies.clear();
    rec.eof_sent = true;
    dirty_ = true;
  }
}

// Returns true when the record is done and can go.
bool SessionOwner::step_close(ChannelRecord& rec) {
  bool drained = !rec.held_back[0] && !rec.held_back[1] && rec.deferred.empty();
  // A server that closed gets our close in return, once everything it sent is delivered.
  bool want = rec.close_wanted || (rec.remote_closed && drained);
  if (want && !rec.close_sent) {
    // May answer SSH_AGAIN after queueing the EOF but before the close: call again.
    int rc = ssh_channel_close(rec.channel);
    if (rc == SSH_AGAIN) return false;
    rec.close_sent = true;
    rec.core->closed = true;
    rec.core->changed.notify_all();
    dirty_ = true;
    for (auto& r : rec.close_replies) r.set({});
    rec.close_replies.clear();
    for (auto& r : rec.requests) r.reply.set(pelk::fail(channel_gone()));
    rec.requests.clear();
    for (auto& w : rec.writes) w.reply.set(pelk::fail(channel_gone()));
    rec.writes.clear();
    for (auto& r : rec.eof_replies) r.set(pelk::fail(channel_gone()));
    rec.eof_replies.clear();
  }
  if (rec.close_sent && rec.remote_closed && (drained || rec.abandoned)) {
    release_channel(rec);
    return true;
  }
  return false;
}

// Backpressure: the data callback takes nothing while the inbox is full, and libssh then
// keeps the data and does not widen the server's window. libssh offers held data again only
// when another packet arrives, which a shut window prevents: so read it out here once the
// reader has drained the inbox.
void SessionOwner::pull_held_back(ChannelRecord& rec) {
  if (!rec.held_back[0] && !rec.held_back[1] && rec.deferred.empty()) return;
  char buf[64 * 1024];
  for (int stream = 0; stream < 2; ++stream) {
    while (rec.held_back[stream]) {
      if (!rec.abandoned) {
        std::lock_guard lock(rec.core->mutex);
        if (rec.core->buffered >= kResumeBelow) return;
      }
      int n = ssh_channel_read_nonblocking(rec.channel, buf, sizeof buf, stream);
      if (n > 0) {
        if (!rec.abandoned) {
          ChannelEvent ev;
          ev.kind = stream ? ChannelEvent::Kind::Stderr : ChannelEvent::Kind::Stdout;
          ev.data.assign(buf, static_cast<std::size_t>(n));
          push_event(rec, std::move(ev));
        }
        continue;
      }
      // 0: nothing left; SSH_EOF (-127): nothing left and the server sent EOF; or an error.
      rec.held_back[stream] = false;
    }
  }
  {
    std::lock_guard lock(rec.core->mutex);
    rec.core->held = rec.held_back[0] || rec.held_back[1];
  }
  if (!rec.core->held) flush_deferred(rec);
  dirty_ = true;
}

void SessionOwner::flush_deferred(ChannelRecord& rec) {
  while (!rec.deferred.empty()) {
    ChannelEvent ev = std::move(rec.deferred.front());
    rec.deferred.pop_front();
    push_event(rec, std::move(ev));
  }
}

void SessionOwner::release_channel(ChannelRecord& rec) {
  if (rec.channel) {
    // Without this, a close arriving after the free would call us with a dangling record.
    ssh_remove_channel_callbacks(rec.channel, &rec.callbacks);
    ssh_channel_free(rec.channel);
    rec.channel = nullptr;
  }
  rec.core->closed = true;
  rec.core->changed.notify_all();
}

void SessionOwner::fail_channel(ChannelRecord& rec, const Error& error) {
  if (rec.open_reply) rec.open_reply->set(pelk::fail(error));
  rec.open_reply.reset();
  for (auto& r : rec.requests) r.reply.set(pelk::fail(error));
  rec.requests.clear();
  for (auto& w : rec.writes) w.reply.set(pelk::fail(error));
  rec.writes.clear();
  for (auto& r : rec.eof_replies) r.set(pelk::fail(error));
  rec.eof_replies.clear();
  for (auto& r : rec.close_replies) r.set({});
  rec.close_replies.clear();
  {
    std::lock_guard lock(rec.core->mutex);
    // What arrived before the loss is still delivered, then the error.
    for (auto& ev : rec.deferred) rec.core->events.push_back(std::move(ev));
    rec.deferred.clear();
    if (!rec.remote_closed) rec.core->error = error;
  }
  rec.core->closed = true;
  rec.core->changed.notify_all();
}

void SessionOwner::push_event(ChannelRecord& rec, ChannelEvent event) {
  {
    std::lock_guard lock(rec.core->mutex);
    if (event.kind == ChannelEvent::Kind::Stdout || event.kind == ChannelEvent::Kind::Stderr) {
      rec.core->buffered += event.data.size();
    } else if (event.kind == ChannelEvent::Kind::ExitStatus) {
      rec.core->exit_status = event.exit_status;
    } else if (event.kind == ChannelEvent::Kind::ExitSignal) {
      rec.core->exit_signal = event.signal;
    }
    if (!rec.abandoned) rec.core->events.push_back(std::move(event));
  }
  rec.core->changed.notify_all();
}

int SessionOwner::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto& rec = *static_cast<ChannelRecord*>(user);
  rec.owner->dirty_ = true;
  if (rec.abandoned) return static_cast<int>(len);
  int stream = is_stderr ? 1 : 0;
  {
    std::lock_guard lock(rec.core->mutex);
    // libssh offers everything it holds for this stream, old and new; take all or nothing.
    if (rec.core->buffered >= kInboxHigh) {
      rec.held_back[stream] = true;
      rec.core->held = true;
      return 0;
    }
  }
  rec.held_back[stream] = false;
  ChannelEvent ev;
  ev.kind = is_stderr ? ChannelEvent::Kind::Stderr : ChannelEvent::Kind::Stdout;
  ev.data.assign(static_cast<const char*>(data), len);
  rec.owner->push_event(rec, std::move(ev));
  // libssh offers held data again when the next packet of the channel arrives, which can be the
  // exit status or EOF deferred behind it: once nothing is held, they follow the data now, or the
  // close (never deferred then) would overtake them and the exit status would be lost.
  if (!rec.held_back[0] && !rec.held_back[1]) {
    {
      std::lock_guard lock(rec.core->mutex);
      rec.core->held = false;
    }
    rec.owner->flush_deferred(rec);
  }
  return static_cast<int>(len);
}

namespace {

// Control events wait behind data libssh still holds for us, and behind each other, so they never
// overtake it or an earlier one.
template <class Rec, class Push>
void control_event(Rec& rec, ChannelEvent ev, Push push) {
  if (rec.held_back[0] || rec.held_back[1] || !rec.deferred.empty()) rec.deferred.push_back(std::move(ev));
  else push(std::move(ev));
}

}  // namespace

void SessionOwner::on_eof(ssh_session, ssh_channel, void* user) {
  auto& rec = *static_cast<ChannelRecord*>(user);
  rec.owner->dirty_ = true;
  ChannelEvent ev;
  ev.kind = ChannelEvent::Kind::Eof;
  control_event(rec, std::move(ev), [&](ChannelEvent e) { rec.owner->push_event(rec, std::move(e)); });
}

void SessionOwner::on_close(ssh_session, ssh_channel, void* user) {
  auto& rec = *static_cast<ChannelRecord*>(user);
  rec.owner->dirty_ = true;
  rec.remote_closed = true;
  rec.core->closed = true;
  ChannelEvent ev;
  ev.kind = ChannelEvent::Kind::Closed;
  control_event(rec, std::move(ev), [&](ChannelEvent e) { rec.owner->push_event(rec, std::move(e)); });
}

void SessionOwner::on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  auto& rec = *static_cast<ChannelRecord*>(user);
  rec.owner->dirty_ = true;
  ChannelEvent ev;
  ev.kind = ChannelEvent::Kind::ExitStatus;
  ev.exit_status = static_cast<std::uint32_t>(status);
  control_event(rec, std::move(ev), [&](ChannelEvent e) { rec.owner->push_event(rec, std::move(e)); });
}

void SessionOwner::on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                                  const char*, void* user) {
  auto& rec = *static_cast<ChannelRecord*>(user);
  rec.owner->dirty_ = true;
  ChannelEvent ev;
  ev.kind = ChannelEvent::Kind::ExitSignal;
  ev.signal = signal ? signal : "";
  ev.core_dumped = core != 0;
  ev.error_message = errmsg ? errmsg : "";
  control_event(rec, std::move(ev), [&](ChannelEvent e) { rec.owner->push_event(rec, std::move(e)); });
}

}  // namespace pelk::ssh

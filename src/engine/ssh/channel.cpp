// The public face of a channel: requests and writes go to the owner; reads come from the
// channel's inbox, which the owner fills.
#include "engine/ssh/channel.h"

#include "engine/ssh/connection.h"
#include "engine/ssh/request_size.h"
#include "engine/ssh/session_owner.h"

namespace pelk::ssh {

namespace {

// Reads hand over at most this much data at once, joining consecutive packets.
constexpr std::size_t kMaxRead = 1 << 20;

Error no_channel() { return Error{ErrorCode::Usage, "ssh: no channel", std::nullopt}; }

// The common path of the channel requests: the request moves to the owner and this coroutine waits
// for its reply. `h` refers to the Channel's own member and the body starts only when awaited, so
// the Channel must still exist at that moment.
asio::awaitable<Result<void>> send_request(const std::shared_ptr<detail::ChannelHandle>& h,
                                           SessionOwner::ChannelRequest request) {
  if (!h) co_return pelk::fail(no_channel());
  // Copied out first because `request` is moved into the posted function below; the answer is
  // awaited through this copy.
  Reply<void> r = request.reply;
  h->connection->owner().post([id = h->core->id, request = std::move(request)](SessionOwner& o) mutable {
    o.channel_request(id, std::move(request));
  });
  co_return co_await r.get();
}

}  // namespace

detail::ChannelCore& Channel::core() const { return *handle_->core; }

const std::shared_ptr<Connection>& Channel::connection() const {
  // The function returns a reference, so an empty Channel needs a null pointer that outlives the
  // call.
  static const std::shared_ptr<Connection> none;
  return handle_ ? handle_->connection : none;
}

asio::awaitable<Result<void>> Channel::request_pty(std::string term, int cols, int rows) {
  return send_request(handle_, {SessionOwner::RequestKind::Pty, std::move(term), {}, cols, rows, {}, false});
}

asio::awaitable<Result<void>> Channel::shell() {
  return send_request(handle_, {SessionOwner::RequestKind::Shell, {}, {}, 0, 0, {}, false});
}

asio::awaitable<Result<void>> Channel::exec(std::string command) {
  // Refused here, before the server sees it: it would drop the whole connection instead, or the
  // host's shell would fail to start with it as its argument.
  if (handle_ && handle_->connection) {
    if (auto refusal = exec_command_refusal(command.size(), handle_->connection->server_banner())) {
      // exec() is not a coroutine itself, so an early refusal needs a small one to carry it. The
      // error is a parameter and so lives in that coroutine's frame, not in the lambda, which is
      // gone once exec() returns.
      auto refuse = [](Error e) -> asio::awaitable<Result<void>> { co_return pelk::fail(std::move(e)); };
      return refuse(std::move(*refusal));
    }
  }
  return send_request(handle_, {SessionOwner::RequestKind::Exec, std::move(command), {}, 0, 0, {}, false});
}

asio::awaitable<Result<void>> Channel::subsystem(std::string name) {
  return send_request(handle_, {SessionOwner::RequestKind::Subsystem, std::move(name), {}, 0, 0, {}, false});
}

asio::awaitable<Result<void>> Channel::set_env(std::string name, std::string value) {
  return send_request(handle_, {SessionOwner::RequestKind::Env, std::move(name), std::move(value), 0, 0, {}, false});
}

asio::awaitable<Result<void>> Channel::window_change(int cols, int rows) {
  return send_request(handle_, {SessionOwner::RequestKind::WindowChange, {}, {}, cols, rows, {}, false});
}

// Takes events from the inbox under its mutex, and posts or waits after releasing it. Queued
// events come first, then a repeated Closed, then the stored error, so a lost connection does not
// hide output that had already arrived.
asio::awaitable<Result<ChannelEvent>> Channel::read() {
  if (!handle_) co_return pelk::fail(no_channel());
  auto handle = handle_;  // the channel stays open while a read waits
  detail::ChannelCore& c = *handle->core;
  for (;;) {
    // Read before the inbox is examined: an event that lands between the unlock and the wait then
    // counts as a change after `seen`, and its wakeup is not missed.
    std::uint64_t seen = c.changed.generation();
    bool ask_resume = false;
    std::optional<ChannelEvent> out;
    std::optional<Error> error;
    {
      std::lock_guard lock(c.mutex);
      if (!c.events.empty()) {
        ChannelEvent ev = std::move(c.events.front());
        c.events.pop_front();
        bool data = ev.kind == ChannelEvent::Kind::Stdout || ev.kind == ChannelEvent::Kind::Stderr;
        if (data) {
          c.buffered -= ev.data.size();
          // The queued pieces of the same stream go out as one read, sized once.
          std::size_t joined = ev.data.size(), pieces = 0;
          for (const auto& next : c.events) {
            // Example: of pieces with 600000, 300000 and 200000 bytes the first two are joined
            // (900000), since the third would make 1100000, above 1048576. An event of another
            // kind ends the run, which keeps the arrival order. The first piece is not measured,
            // so one larger than the limit goes out whole.
            if (next.kind != ev.kind || joined + next.data.size() > kMaxRead) break;
            joined += next.data.size();
            ++pieces;
          }
          if (pieces > 0) ev.data.reserve(joined);
          for (; pieces > 0; --pieces) {
            c.buffered -= c.events.front().data.size();
            ev.data += c.events.front().data;
            c.events.pop_front();
          }
        }
        if (ev.kind == ChannelEvent::Kind::Closed) c.closed_delivered = true;
        // `resume_asked` keeps later reads from posting the same request again while it is set.
        // The test follows the subtractions above, so it sees only what is still queued.
        if (c.held && !c.resume_asked && c.buffered < SessionOwner::kResumeBelow) {
          c.resume_asked = true;
          ask_resume = true;
        }
        out = std::move(ev);
      } else if (c.closed_delivered) {
        // A default ChannelEvent has the kind Closed.
        out = ChannelEvent{};
      } else if (c.error) {
        error = c.error;
      }
    }
    if (ask_resume) {
      handle->connection->owner().post([id = c.id](SessionOwner& o) { o.channel_resume(id); });
    }
    if (out) co_return std::move(*out);
    if (error) co_return pelk::fail(*error);
    async::Notified n = co_await c.changed.wait(seen);
    if (!n) co_return pelk::fail(ErrorCode::Timeout, "ssh: operation cancelled");
  }
}

asio::awaitable<Result<void>> Channel::write(std::string data) {
  if (!handle_) co_return pelk::fail(no_channel());
  Reply<void> r;
  handle_->connection->owner().post([id = handle_->core->id, data = std::move(data), r](SessionOwner& o) mutable {
    o.channel_write(id, std::move(data), r);
  });
  co_return co_await r.get();
}

asio::awaitable<Result<void>> Channel::send_eof() {
  if (!handle_) co_return pelk::fail(no_channel());
  Reply<void> r;
  handle_->connection->owner().post([id = handle_->core->id, r](SessionOwner& o) { o.channel_eof(id, r); });
  co_return co_await r.get();
}

asio::awaitable<Result<void>> Channel::close() {
  // An empty Channel has nothing to close, so this succeeds where requests, reads and writes fail
  // with USAGE.
  if (!handle_) co_return Result<void>{};
  Reply<void> r;
  handle_->connection->owner().post([id = handle_->core->id, r](SessionOwner& o) { o.channel_close(id, r); });
  co_return co_await r.get();
}

bool Channel::closed() const { return !handle_ || handle_->core->closed.load(); }

std::optional<std::uint32_t> Channel::exit_status() const {
  if (!handle_) return std::nullopt;
  std::lock_guard lock(handle_->core->mutex);
  return handle_->core->exit_status;
}

std::optional<std::string> Channel::exit_signal() const {
  if (!handle_) return std::nullopt;
  std::lock_guard lock(handle_->core->mutex);
  return handle_->core->exit_signal;
}

}  // namespace pelk::ssh

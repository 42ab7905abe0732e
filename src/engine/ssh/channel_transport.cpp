// A direct-tcpip channel of another connection used as the transport of a new one (a jump
// host): the channel's stdout is the stream in, channel writes the stream out.
#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/ssh/connection.h"
#include "engine/ssh/session_owner.h"
#include "engine/ssh/transport.h"

namespace pelk::ssh {

namespace {

class ChannelTransport final : public Transport {
 public:
  explicit ChannelTransport(Channel channel) : channel_(std::move(channel)) {}
  ~ChannelTransport() override { close(); }

  TransportKind kind() const override { return TransportKind::Channel; }

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    while (pending_.size() == taken_) {
      pending_.clear();
      taken_ = 0;
      auto ev = co_await channel_.read();
      if (!ev) co_return pelk::fail(ErrorCode::Connect, ev.error().message);
      switch (ev->kind) {
        case ChannelEvent::Kind::Stdout:
          pending_ = std::move(ev->data);
          break;
        case ChannelEvent::Kind::Eof:
        case ChannelEvent::Kind::Closed:
          co_return 0;
        default:
          break;  // stderr and exit requests mean nothing on a tcp stream
      }
    }
    std::size_t n = std::min(buf.size(), pending_.size() - taken_);
    std::memcpy(buf.data(), pending_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }

  asio::awaitable<Result<void>> write_all(std::span<const char> data) override {
    auto writing = channel_.write(std::string(data.data(), data.size()));
    auto r = co_await std::move(writing);
    if (!r) co_return pelk::fail(ErrorCode::Connect, r.error().message);
    co_return Result<void>{};
  }

  // The hop's owner sends the EOF in order after the writes queued before it.
  void shutdown_send() override {
    if (channel_) spawn([](Channel ch) -> asio::awaitable<void> { co_await ch.send_eof(); });
  }

  // An explicit close, not just dropping our handle: a read in progress holds a copy, and
  // only the close (or the hop's end) lets it finish.
  void close() override {
    if (!channel_) return;
    spawn([](Channel ch) -> asio::awaitable<void> { co_await ch.close(); });
    channel_ = Channel();
  }

 private:
  template <class F>
  void spawn(F f) {
    const auto& conn = channel_.connection();
    if (conn) asio::co_spawn(conn->owner().strand(), f(channel_), asio::detached);
  }

  Channel channel_;
  std::string pending_;
  std::size_t taken_ = 0;
};

}  // namespace

std::unique_ptr<Transport> channel_transport(Channel channel) {
  return std::make_unique<ChannelTransport>(std::move(channel));
}

}  // namespace pelk::ssh

/*
 * Joins a socket and an SSH channel with two coroutines, one per direction, that share one
 * PumpState. Each ends by itself on end of stream, and the two flags in the state tell the socket
 * reader why its read was interrupted: a failure, or a channel that closed normally. Errors are
 * not returned to the caller; they only end the copying.
 */
#include "engine/forward/stream_pump.h"

#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace pelk {
namespace {

struct PumpState {
  asio::ip::tcp::socket& socket;
  ssh::Channel channel;
  bool failed = false;
  bool channel_done = false;
  // One side broke: stop the other direction at once.
  void fail() {
    // Both directions may report a failure; only the first one touches the socket.
    if (failed) return;
    failed = true;
    std::error_code ec;
    socket.cancel(ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
};

asio::awaitable<void> socket_to_channel(std::shared_ptr<PumpState> st) {
  std::string buf(kPumpBuffer, '\0');
  for (;;) {
    std::error_code ec;
    auto reading = st->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(reading);
    // Tested before `ec`, because fail() shuts the socket down and the read may then show
    // end-of-file or an abort; neither may be passed on as the client's own end.
    if (st->failed) co_return;
    if (ec == asio::error::eof) {
      auto eof = st->channel.send_eof();
      co_await std::move(eof);
      co_return;
    }
    if (ec) {
      // The channel's side ended first and nothing more can go out on it.
      if (st->channel_done) co_return;
      st->fail();
      auto closing = st->channel.close();
      co_await std::move(closing);
      co_return;
    }
    // The write gets its own copy of the n bytes read. It is awaited before the next read, so a
    // slow channel holds the client back instead of filling memory.
    auto writing = st->channel.write(buf.substr(0, n));
    auto written = co_await std::move(writing);
    if (!written) {
      st->fail();
      co_return;
    }
  }
}

asio::awaitable<void> channel_to_socket(std::shared_ptr<PumpState> st) {
  bool eof_seen = false;
  for (;;) {
    auto reading = st->channel.read();
    auto event = co_await std::move(reading);
    // Also the way out after the socket reader failed and closed the channel.
    if (!event) {
      st->fail();
      co_return;
    }
    if (event->kind == ssh::ChannelEvent::Kind::Stdout) {
      std::error_code ec;
      auto writing = asio::async_write(st->socket, asio::buffer(event->data), asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(writing);
      if (ec) {
        st->fail();
        auto closing = st->channel.close();
        co_await std::move(closing);
        co_return;
      }
    } else if (event->kind == ssh::ChannelEvent::Kind::Eof || event->kind == ssh::ChannelEvent::Kind::Closed) {
      // Eof is usually followed by Closed; the flag keeps the send shutdown to one. After Eof
      // alone the loop goes on reading until Closed.
      if (!eof_seen) {
        eof_seen = true;
        std::error_code ec;
        st->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      }
      if (event->kind == ssh::ChannelEvent::Kind::Closed) {
        // A closed channel takes nothing more: whatever the client still sends has nowhere to go.
        st->channel_done = true;
        std::error_code ec;
        // Wakes a socket read still waiting for the client; it ends with an error and sees
        // `channel_done`, so this is no failure.
        st->socket.cancel(ec);
        co_return;
      }
    }
  }
}

}  // namespace

asio::awaitable<void> pump(asio::ip::tcp::socket& socket, ssh::Channel channel) {
  using namespace asio::experimental::awaitable_operators;
  auto st = std::make_shared<PumpState>(PumpState{socket, std::move(channel)});
  // `&&` waits for both coroutines, which is why each failure path has to wake the other side.
  auto both = socket_to_channel(st) && channel_to_socket(st);
  co_await std::move(both);
}

asio::awaitable<void> pump_and_close(asio::ip::tcp::socket& socket, ssh::Channel channel) {
  // The channel is copied into the pump, so this handle is still usable for the close below.
  auto pumping = pump(socket, channel);
  co_await std::move(pumping);
  std::error_code ec;
  socket.close(ec);
  auto closing = channel.close();
  co_await std::move(closing);
}

}  // namespace pelk

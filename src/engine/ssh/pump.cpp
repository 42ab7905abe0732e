/*
 * Copies bytes both ways between a transport and one end of a socket pair. Starting makes the pair
 * and launches one coroutine per direction on a shared strand; each holds the pump, so it lives
 * until both have ended. Closing is posted to that same strand, so the copy state needs no lock,
 * while the counters are atomics that other threads may read.
 */
#include "engine/ssh/pump.h"

#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace pelk::ssh {

namespace {
constexpr std::size_t kBufferSize = 256 * 1024;

// Ticks fit an atomic integer; traffic() turns them back into time points.
std::int64_t now_ticks() { return async::Clock::now().time_since_epoch().count(); }
}  // namespace

void TransportRecord::note_received(std::span<const char> bytes) {
  std::lock_guard lock(mutex_);
  if (first_.size() >= kKept) return;
  // Takes only what still fits: with 60 bytes kept, a chunk of 10 adds 4.
  first_.append(bytes.data(), std::min(bytes.size(), kKept - first_.size()));
}

std::string TransportRecord::first_bytes() const {
  std::lock_guard lock(mutex_);
  return first_;
}

bool TransportRecord::received_any() const {
  std::lock_guard lock(mutex_);
  return !first_.empty();
}

struct Pump::Impl {
  Impl(asio::any_io_executor s, NativeSocket fd, std::unique_ptr<Transport> t, std::shared_ptr<TransportRecord> r)
      : strand(s), ours(s), transport(std::move(t)), record(std::move(r)), linger(s) {
    // The socket owns the descriptor from here on and closes it.
    ours.assign(asio::local::stream_protocol(), fd);
  }
  asio::any_io_executor strand;
  asio::local::stream_protocol::socket ours;
  std::unique_ptr<Transport> transport;
  std::shared_ptr<TransportRecord> record;
  asio::steady_timer linger;
  bool closed = false;
  int running = 0;  // copy directions still going
};

// kind_ is declared after impl_, so the transport has already been moved in when it is asked for
// its kind; swapping the two fields would break this.
Pump::Pump(Private, asio::any_io_executor strand, NativeSocket our_fd, std::unique_ptr<Transport> transport,
           std::shared_ptr<TransportRecord> record)
    : impl_(std::make_unique<Impl>(strand, our_fd, std::move(transport), std::move(record))),
      kind_(impl_->transport->kind()) {}

// Defined here because Impl is complete only in this file, and unique_ptr needs that to delete it.
Pump::~Pump() = default;

Result<Pump::Started> Pump::start(asio::any_io_executor io, std::unique_ptr<Transport> transport,
                                  std::shared_ptr<TransportRecord> record) {
  auto pair = make_socket_pair();
  if (!pair) {
    transport->close();
    return fail(pair.error());
  }
  asio::any_io_executor strand = asio::make_strand(io);
  auto pump = std::make_shared<Pump>(Private{}, strand, pair->first, std::move(transport), std::move(record));
  // Both directions are counted before either is spawned, so the first to end cannot reach zero
  // while the other still runs.
  pump->impl_->running = 2;

  // Server to libssh.
  asio::co_spawn(strand, [pump]() -> asio::awaitable<void> {
    Impl& d = *pump->impl_;
    std::vector<char> buf(kBufferSize);
    for (;;) {
      auto n = co_await d.transport->read_some(buf);
      if (!n || *n == 0 || d.closed) {
        // The server is gone: libssh reads the end of its socket and fails every operation.
        std::error_code ec;
        // Only the sending side is shut, so the other direction can still carry what libssh has
        // left to send.
        d.ours.shutdown(asio::socket_base::shutdown_send, ec);
        break;
      }
      if (d.record) d.record->note_received({buf.data(), *n});
      pump->bytes_in_ += *n;
      pump->last_in_ = now_ticks();
      std::error_code ec;
      // The next read waits until libssh's end has taken this whole chunk, so a slow reader holds
      // the server back instead of filling memory.
      co_await asio::async_write(d.ours, asio::buffer(buf.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (--d.running == 0) pump->close();
  }, asio::detached);

  // libssh to the server.
  asio::co_spawn(strand, [pump]() -> asio::awaitable<void> {
    Impl& d = *pump->impl_;
    std::vector<char> buf(kBufferSize);
    bool libssh_done = false;
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await d.ours.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || d.closed) {
        // An end seen while the pump is not closed means libssh let go; after our own close there
        // is nothing to linger for.
        libssh_done = !d.closed;
        break;
      }
      auto w = co_await d.transport->write_all({buf.data(), n});
      if (!w) break;
      pump->bytes_out_ += n;
      pump->last_out_ = now_ticks();
    }
    if (libssh_done) {
      // libssh let go (teardown after its disconnect message): the server may still close
      // politely; a server that hangs is not waited for long.
      d.transport->shutdown_send();
      d.linger.expires_after(kLingerAfterLibssh);
      // If the server closes first, the other direction ends and calls close(), which cancels this
      // wait; the handler then gets an error and does nothing.
      d.linger.async_wait([pump](std::error_code ec) {
        if (!ec) pump->close();
      });
    }
    if (--d.running == 0) pump->close();
  }, asio::detached);

  return Started{pump, pair->second};
}

// Returns before the work is done. The flag is set first, so a coroutine woken by the closing sees
// it and quits, and a repeated call finds it set and leaves.
void Pump::close() {
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& d = *self->impl_;
    if (d.closed) return;
    d.closed = true;
    std::error_code ec;
    d.ours.close(ec);
    d.linger.cancel();
    d.transport->close();
    self->finished_ = true;
  });
}

// The four values are loaded one by one, so a copy in progress may show in some and not yet in
// others.
Traffic Pump::traffic() const {
  Traffic t;
  t.bytes_in = bytes_in_.load();
  t.bytes_out = bytes_out_.load();
  t.last_in = async::Clock::time_point(async::Clock::duration(last_in_.load()));
  t.last_out = async::Clock::time_point(async::Clock::duration(last_out_.load()));
  return t;
}

}  // namespace pelk::ssh

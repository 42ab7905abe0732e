/*
 * Wraps connected and listening Unix-domain sockets in Asio objects so that coroutines can accept
 * and use them. A listener's descriptor moves into an acceptor held behind a pointer, and each
 * accepted socket is rebuilt on a strand of its own, made from the acceptor's executor. Two tests
 * tell a peer's orderly end from a reset.
 */
#include "platform/local_stream.h"

#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace pelk {

struct LocalAcceptor::State {
  explicit State(const asio::any_io_executor& ex) : acceptor(ex) {}
  asio::local::stream_protocol::acceptor acceptor;
};

SocketResult<LocalStream> adopt_local_stream(const asio::any_io_executor& ex, UniqueLocal connected) {
  LocalStream stream(ex);
  std::error_code ec;
  stream.assign(asio::local::stream_protocol(), connected.get(), ec);
  if (ec) return std::unexpected(SocketError{ec, ec.message()});
  // Released only after assign succeeded: a failure leaves the descriptor with `connected`, a
  // success leaves it with the stream alone.
  connected.release();
  return stream;
}

bool is_end_of_stream(const std::error_code& ec) { return ec == asio::error::eof; }

// Linux resets the peer of a Unix-domain socket released with its receive queue not empty, or
// still waiting in a listener's queue; one that read everything sent to it ends the stream instead.
bool is_dropped_unread(const std::error_code& ec) { return ec == asio::error::connection_reset; }

LocalAcceptor::LocalAcceptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalAcceptor::LocalAcceptor(LocalAcceptor&&) noexcept = default;
LocalAcceptor& LocalAcceptor::operator=(LocalAcceptor&&) noexcept = default;
LocalAcceptor::~LocalAcceptor() = default;

SocketResult<LocalAcceptor> LocalAcceptor::open(const asio::any_io_executor& ex, LocalListener& listener) {
  auto state = std::make_unique<State>(ex);
  std::error_code ec;
  state->acceptor.assign(asio::local::stream_protocol(), listener.release_fd(), ec);
  if (ec) return std::unexpected(SocketError{ec, ec.message()});
  return LocalAcceptor(std::move(state));
}

asio::awaitable<std::tuple<std::error_code, LocalStream>> LocalAcceptor::accept() {
  // as_tuple hands an error back as a value, where plain use_awaitable would throw it.
  auto [ec, socket] = co_await state_->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  auto strand = asio::make_strand(state_->acceptor.get_executor());
  if (ec) co_return std::tuple<std::error_code, LocalStream>(ec, LocalStream(strand));
  // The accepted socket runs on the acceptor's own executor, so its descriptor is taken out and
  // wrapped again on the strand.
  LocalStream stream(strand, asio::local::stream_protocol(), socket.release());
  co_return std::tuple<std::error_code, LocalStream>(ec, std::move(stream));
}

void LocalAcceptor::close() {
  // Closing ends a pending accept with an error.
  std::error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace pelk

#include "platform/local_stream.h"

#include <windows.h>

#include <functional>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>

namespace pelk {
namespace {

// Waits for a client on a pending pipe instance (ConnectNamedPipe, overlapped). A client that
// came between the instance's creation and this call is connected already. Cancellation stops
// the wait (CancelIoEx), which then ends with operation_aborted. The completion runs on the
// waiter's own executor, where its cancellation comes from: a slot cleared elsewhere would race
// with a cancellation emitted there (Asio's slots are not thread-safe), and the waiter would go on
// outside its executor.
template <class Token>
auto async_connect_client(LocalStream& pipe, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&pipe](auto handler) {
        HANDLE h = pipe.native_handle();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = asio::get_associated_executor(handler, pipe.get_executor());
        auto done = [handler = std::move(handler), slot](std::error_code ec, std::size_t) mutable {
          if (slot.is_connected()) slot.clear();
          std::move(handler)(ec);
        };
        asio::windows::overlapped_ptr op(pipe.get_executor(), asio::bind_executor(waiter, std::move(done)));
        if (slot.is_connected()) {
          slot.assign([h](asio::cancellation_type) { ::CancelIoEx(h, nullptr); });
        }
        const BOOL ok = ::ConnectNamedPipe(h, op.get());
        const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
          op.release();  // the completion port reports the outcome
        } else if (err == ERROR_PIPE_CONNECTED) {
          op.complete(std::error_code(), 0);
        } else {
          op.complete(std::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
        }
      },
      token);
}

}  // namespace

struct LocalAcceptor::State {
  asio::any_io_executor executor;
  std::function<SocketResult<UniqueLocal>()> make_instance;
  std::optional<LocalStream> pending;  // the instance clients connect to next

  // A new pending instance on a strand of its own; the old one (if any) goes after it is made,
  // so the name never lapses.
  std::error_code renew() {
    auto made = make_instance();
    if (!made) return made.error().code;
    LocalStream next(asio::make_strand(executor));
    std::error_code ec;
    next.assign(made->get(), ec);
    if (ec) return ec;
    made->release();
    pending.emplace(std::move(next));
    return {};
  }
};

SocketResult<LocalStream> adopt_local_stream(const asio::any_io_executor& ex, UniqueLocal connected) {
  LocalStream stream(ex);
  std::error_code ec;
  stream.assign(connected.get(), ec);
  if (ec) return std::unexpected(SocketError{ec, ec.message()});
  connected.release();
  return stream;
}

bool is_end_of_stream(const std::error_code& ec) {
  if (ec == asio::error::eof) return true;
  if (ec.category() != asio::error::get_system_category()) return false;
  return ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED || ec.value() == ERROR_NO_DATA;
}

bool is_dropped_unread(const std::error_code&) { return false; }

LocalAcceptor::LocalAcceptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalAcceptor::LocalAcceptor(LocalAcceptor&&) noexcept = default;
LocalAcceptor& LocalAcceptor::operator=(LocalAcceptor&&) noexcept = default;
LocalAcceptor::~LocalAcceptor() = default;

SocketResult<LocalAcceptor> LocalAcceptor::open(const asio::any_io_executor& ex, LocalListener& listener) {
  auto state = std::make_unique<State>();
  state->executor = ex;
  state->make_instance = listener.instance_maker();
  UniqueLocal first = listener.release_first();
  if (!first) return std::unexpected(SocketError{std::make_error_code(std::errc::bad_file_descriptor), "no pipe instance"});
  LocalStream pending(asio::make_strand(ex));
  std::error_code ec;
  pending.assign(first.get(), ec);
  if (ec) return std::unexpected(SocketError{ec, ec.message()});
  first.release();
  state->pending.emplace(std::move(pending));
  return LocalAcceptor(std::move(state));
}

asio::awaitable<std::tuple<std::error_code, LocalStream>> LocalAcceptor::accept() {
  State& s = *state_;
  if (!s.pending) {
    if (std::error_code ec = s.renew()) co_return std::tuple<std::error_code, LocalStream>(ec, LocalStream(s.executor));
  }
  std::error_code ec;
  co_await async_connect_client(*s.pending, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return std::tuple<std::error_code, LocalStream>(ec, LocalStream(s.executor));
  if (ec) {
    // The instance is spent (a client came and went before it was served): replace it.
    std::optional<LocalStream> spent = std::move(s.pending);
    s.pending.reset();
    (void)s.renew();
    co_return std::tuple<std::error_code, LocalStream>(ec, LocalStream(s.executor));
  }
  LocalStream connected = std::move(*s.pending);
  s.pending.reset();
  // The next instance exists before this client is handed out. When it cannot be made now, the
  // next accept tries again.
  (void)s.renew();
  co_return std::tuple<std::error_code, LocalStream>(std::error_code(), std::move(connected));
}

void LocalAcceptor::close() {
  if (!state_ || !state_->pending) return;
  std::error_code ignored;
  state_->pending->close(ignored);
  state_->pending.reset();
}

}  // namespace pelk

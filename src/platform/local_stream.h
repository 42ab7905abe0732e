// The local channel's connection as an Asio stream, and the daemon's accept loop over it: a
// Unix-domain socket here, a named-pipe handle on Windows. The line reader and the connection
// handlers see only these names.
#pragma once

#include <memory>
#include <system_error>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

#include "platform/local_socket.h"

namespace pelk {

#ifdef _WIN32
using LocalStream = asio::windows::stream_handle;
#else
using LocalStream = asio::local::stream_protocol::socket;
#endif

// Hands a connected end to the executor's event loop.
SocketResult<LocalStream> adopt_local_stream(const asio::any_io_executor& ex, UniqueLocal connected);

// The other side has stopped sending for good: the end of the stream, or on Windows the pipe
// closed by its other end (a pipe has no half-close, so this is the same event).
bool is_end_of_stream(const std::error_code& ec);

// The other end went with bytes of ours unread: a Unix-domain socket closed before it took all we
// wrote, or before it accepted us at all. Never on Windows, where a pipe's server that went is not
// told apart from one that read first (is_end_of_stream).
bool is_dropped_unread(const std::error_code& ec);

// The daemon's end: one accepted client at a time, each on a strand of its own.
class LocalAcceptor {
 public:
  // Takes the listener's listening end; the listener keeps its name (and lock) until it goes.
  // Windows: the listener's pending first instance, after which every accepted client leaves a
  // new pending instance behind before it is handed out, so no client finds no pipe.
  static SocketResult<LocalAcceptor> open(const asio::any_io_executor& ex, LocalListener& listener);

  LocalAcceptor(LocalAcceptor&&) noexcept;
  LocalAcceptor& operator=(LocalAcceptor&&) noexcept;
  ~LocalAcceptor();

  // The next client. Cancellation (the stop of an `||`) ends the wait with operation_aborted.
  asio::awaitable<std::tuple<std::error_code, LocalStream>> accept();

  // Stops serving; the name stays held until the listener goes.
  void close();

 private:
  struct State;
  explicit LocalAcceptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pelk

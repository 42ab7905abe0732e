// Readiness of a socket that another library owns and drives (libssh's end of its socket pair):
// the watch never reads, writes or closes that socket. Here it watches a duplicate descriptor;
// on Windows, where a SOCKET has no cheap duplicate, the socket itself, handed back untouched
// when the watch stops.
#pragma once

#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>

#ifdef _WIN32
#include <asio/ip/tcp.hpp>
#else
#include <fcntl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#endif

#include "platform/native_socket.h"

namespace pelk {

class SocketWatch {
 public:
  enum class Wait { Read, Write };

  explicit SocketWatch(const asio::any_io_executor& io) : watched_(io) {}
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  ~SocketWatch() { stop(); }

  // Begins watching `socket`, which stays the caller's (or its library's).
  std::error_code start(NativeSocket socket) {
    std::error_code ec;
#ifdef _WIN32
    watched_.assign(asio::ip::tcp::v4(), static_cast<Watched::native_handle_type>(socket), ec);
#else
    int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::error_code(errno, std::system_category());
    watched_.assign(copy, ec);
    if (ec) ::close(copy);
#endif
    return ec;
  }

  bool watching() const { return watched_.is_open(); }

  // One wait of each kind at a time; `handler(std::error_code)` runs when the socket is ready
  // or the watch stopped (operation_aborted).
  template <class Handler>
  void async_wait(Wait what, Handler&& handler) {
    watched_.async_wait(what == Wait::Read ? Watched::wait_read : Watched::wait_write,
                        std::forward<Handler>(handler));
  }

  // Ends pending waits; the watched socket itself is left open.
  void stop() {
    if (!watched_.is_open()) return;
    std::error_code ec;
#ifdef _WIN32
    watched_.release(ec);
#else
    watched_.close(ec);
#endif
  }

 private:
#ifdef _WIN32
  using Watched = asio::ip::tcp::socket;
#else
  using Watched = asio::posix::stream_descriptor;
#endif
  Watched watched_;
};

}  // namespace pelk

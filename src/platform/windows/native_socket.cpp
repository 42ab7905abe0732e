#include "platform/native_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/windows/loopback_pair.h"
#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Overlapped (Asio drives it through the completion port) and never inherited by a child.
SOCKET new_tcp_socket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

class SocketGuard {
 public:
  explicit SocketGuard(SOCKET s) : s_(s) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  SOCKET release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET s_;
};

Result<SocketPair> socket_failure() { return fail(ErrorCode::Io, "socketpair: " + win::error_text(::WSAGetLastError())); }

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

namespace win {

// Windows has no socketpair: a listener on 127.0.0.1 with a port of the system's choice, one
// connection to it, and the listener closed again. Another local process could connect to the
// port in that moment, so the accepted connection must be the one whose far end is our own
// client socket; anything else is closed unheard.
Result<SocketPair> make_loopback_pair(const std::function<void(std::uint16_t port)>& before_connect) {
  start_winsock();
  SocketGuard listener(new_tcp_socket());
  if (listener.get() == INVALID_SOCKET) return socket_failure();
  BOOL exclusive = TRUE;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return socket_failure();
  int length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return socket_failure();
  if (::listen(listener.get(), SOMAXCONN) != 0) return socket_failure();
  if (before_connect) before_connect(ntohs(address.sin_port));

  SocketGuard client(new_tcp_socket());
  if (client.get() == INVALID_SOCKET) return socket_failure();
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return socket_failure();
  sockaddr_in ours{};
  length = sizeof ours;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&ours), &length) != 0) return socket_failure();

  // Our connection is already queued, so the loop ends once the connections queued before it
  // (at most the backlog) have been turned away.
  for (;;) {
    sockaddr_in peer{};
    length = sizeof peer;
    SocketGuard accepted(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length));
    if (accepted.get() == INVALID_SOCKET) return socket_failure();
    if (!same_endpoint(peer, ours)) continue;
    // The pair carries small interactive packets both ways: no Nagle delay on either end.
    BOOL on = TRUE;
    for (SOCKET s : {accepted.get(), client.get()}) {
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return SocketPair{static_cast<NativeSocket>(client.release()), static_cast<NativeSocket>(accepted.release())};
  }
}

}  // namespace win

Result<SocketPair> make_socket_pair() { return win::make_loopback_pair({}); }

void close_socket(NativeSocket socket) {
  if (socket != kNoSocket) ::closesocket(static_cast<SOCKET>(socket));
}

void set_socket_nonblocking(NativeSocket socket) {
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on);
}

// Windows offers no per-read quick acknowledgement: its delayed ACKs stay as they are.
void ask_quick_ack(NativeSocket) {}

}  // namespace pelk

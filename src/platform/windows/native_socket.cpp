#include "platform/native_socket.h"

#include <winsock2.h>

#include "platform/not_yet.h"

namespace pelk {

// Windows has no socketpair; a loopback pair comes with the Windows networking step.
Result<SocketPair> make_socket_pair() { return fail(not_available_yet("socketpair")); }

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

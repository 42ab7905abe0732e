// A socket as the system names it (a descriptor here, a SOCKET on Windows), for the code that
// hands one end of a connected pair to a library which owns and drives it (libssh).
#pragma once

#include <cstdint>

#include "core/error.h"

namespace pelk {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Two connected stream sockets, both close-on-exec; the caller owns both. Fails with IO
// "socketpair: {system text}".
struct SocketPair {
  NativeSocket first = kNoSocket;
  NativeSocket second = kNoSocket;
};
Result<SocketPair> make_socket_pair();

void close_socket(NativeSocket socket);

// Sets the socket non-blocking when it is not already.
void set_socket_nonblocking(NativeSocket socket);

// Asks the system to acknowledge received data at once rather than delaying it; a hint, so
// nothing is reported where the system offers no such choice.
void ask_quick_ack(NativeSocket socket);

}  // namespace pelk

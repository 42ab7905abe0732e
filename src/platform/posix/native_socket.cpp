/*
 * Small helpers over raw socket descriptors; the caller must close both ends of a pair, and the
 * option setters report no failure.
 */
#include "platform/native_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace pelk {

Result<SocketPair> make_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(ErrorCode::Io, "socketpair: " + system_error_text(errno));
  }
  return SocketPair{fds[0], fds[1]};
}

void close_socket(NativeSocket socket) {
  if (socket >= 0) ::close(socket);
}

void set_socket_nonblocking(NativeSocket socket) {
  int flags = ::fcntl(socket, F_GETFL);
  // F_SETFL replaces all the status flags, so the present ones are read and passed back.
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

// Linux does not keep this option set for good, so it has to be asked for again.
void ask_quick_ack(NativeSocket socket) {
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

}  // namespace pelk

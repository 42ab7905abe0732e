/*
 * Holds loopback ports by keeping bound sockets open without ever calling listen. HeldClosedPort
 * lets the system pick an IPv4 port and then claims the same number on ::1, while ReservedPort
 * holds IPv4 only, with address reuse. Both own their descriptors and close them on destruction.
 */
#include "support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelk::test {
namespace {

// A TCP socket bound to the loopback address of `family` at `port` (0: one the system picks),
// never listening; -1 with errno set when it cannot be had.
int bound_loopback_socket(int family, int port, bool reuse) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Has to be set before bind to count for it.
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    // close may overwrite errno, which the callers read to learn why the bind failed.
    const int why = errno;
    ::close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

// The IPv4 port `fd` is bound to.
int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

[[noreturn]] void cannot_hold(int why) {
  throw std::runtime_error(std::string("cannot hold a port of 127.0.0.1: ") + std::strerror(why));
}

}  // namespace

HeldClosedPort::HeldClosedPort() {
  // Another program may hold the same number on ::1 only; then another number.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int v4 = bound_loopback_socket(AF_INET, 0, false);
    if (v4 < 0) cannot_hold(errno);
    const int port = bound_port(v4);
    // The IPv4 socket stays open during this try, so the number cannot be lost in between. The
    // IPv6 one is IPv6-only and does not clash with it.
    int v6 = bound_loopback_socket(AF_INET6, port, false);
    // A machine without ::1 or without IPv6 is accepted with v6_ left at -1; other errors, such as
    // a port in use, lead to another attempt with a new number.
    if (v6 >= 0 || errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
      v4_ = v4;
      v6_ = v6;
      port_ = port;
      return;
    }
    ::close(v4);
  }
  cannot_hold(EADDRINUSE);
}

// The source is left with -1, so its destructor closes nothing and each descriptor is closed once.
HeldClosedPort::HeldClosedPort(HeldClosedPort&& other) noexcept
    : v4_(std::exchange(other.v4_, -1)), v6_(std::exchange(other.v6_, -1)), port_(other.port_) {}

HeldClosedPort::~HeldClosedPort() {
  if (v4_ >= 0) ::close(v4_);
  if (v6_ >= 0) ::close(v6_);
}

ReservedPort::ReservedPort() {
  fd_ = bound_loopback_socket(AF_INET, 0, true);
  if (fd_ < 0) cannot_hold(errno);
  port_ = bound_port(fd_);
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pelk::test

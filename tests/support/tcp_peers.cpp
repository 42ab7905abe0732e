/*
 * Provides both ends of loopback TCP connections on blocking sockets. The server's acceptor thread
 * gives each connection a worker thread that sends back what it receives until the stream ends.
 * The client's reads gather bytes until they have enough, the stream ends or the receive limit
 * passes.
 */
#include "support/tcp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace pelk::test {

EchoServer::EchoServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free one, which getsockname then reads back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("echo server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

EchoServer::~EchoServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the loops below, so no connection or worker can be added while they run.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // Wakes a worker blocked in recv or send, without which its join could wait forever.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
}

void EchoServer::serve() {
  for (;;) {
    // The 200 ms limit bounds how long a set stopping_ can go unnoticed.
    pollfd p{listen_fd_, POLLIN, 0};
    ::poll(&p, 1, 200);
    if (stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    workers_.emplace_back([fd] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // One send may take only part of the buffer, so the rest is sent from off.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) return;
          off += w;
        }
      }
      ::shutdown(fd, SHUT_WR);
    });
  }
}

TcpClient::~TcpClient() { close(); }

bool TcpClient::connect(int port, int receive_limit_secs) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Once the limit passes, recv fails and the read loops return what they have.
  timeval tv{receive_limit_secs, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  return true;
}

bool TcpClient::send(const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// Ends only the sending side: the echo worker sees the end and shuts its own, while echoed bytes
// can still be read.
void TcpClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string TcpClient::read_exact(std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Asks for no more than is missing, so later bytes stay queued for the next read.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::string TcpClient::read_all() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated close do nothing, as when connect() or the destructor follows one.
  fd_ = -1;
}

}  // namespace pelk::test

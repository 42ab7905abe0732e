// Plain TCP ends for the port-forward tests: an echo server on 127.0.0.1 (each connection gets
// back what it sends, and the server shuts its side once the client has shut its own), and a
// blocking client with a receive limit so a lost byte fails the test instead of hanging it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {

class EchoServer {
 public:
  // Listens on a free port of 127.0.0.1 at once; throws when it cannot.
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve();
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  // Connects to 127.0.0.1:port; false when refused.
  bool connect(int port, int receive_limit_secs = 30);
  bool send(const std::string& bytes);
  void shutdown_write();
  // Exactly n bytes, or fewer when the stream ended, failed or the limit passed.
  std::string read_exact(std::size_t n);
  // Everything until the peer ends its side (or a failure or the limit).
  std::string read_all();
  void close();

 private:
  int fd_ = -1;
};

}  // namespace pelk::test

#include "engine/ssh/agent_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/fs.h"

namespace pelk::agent {
namespace {

// Waits until `fd` is ready for `events`; false on time-out, error or a stop signal.
bool wait_ready(int fd, short events, std::chrono::milliseconds wait, int stop_fd) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t n = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    int rc = ::poll(fds, n, static_cast<int>(wait.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (n == 2 && fds[1].revents) return false;
    return fds[0].revents != 0;
  }
}

Result<void> read_exact(int fd, std::uint8_t* out, std::size_t size, std::chrono::milliseconds wait, int stop_fd) {
  std::size_t got = 0;
  while (got < size) {
    if (!wait_ready(fd, POLLIN, wait, stop_fd)) return fail(ErrorCode::Io, "ssh-agent: no answer");
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(ErrorCode::Io, fmt::format("ssh-agent: {}", system_error_text(errno)));
    if (n == 0) return fail(ErrorCode::Io, "ssh-agent: the connection closed");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::optional<std::string> agent_socket_path(const std::optional<std::string>& configured) {
  if (configured) {
    if (configured->empty()) return std::nullopt;
    return *configured;
  }
  const char* env = std::getenv("SSH_AUTH_SOCK");
  if (!env || !*env) return std::nullopt;
  return std::string(env);
}

Result<std::vector<std::uint8_t>> read_message(int fd, std::chrono::milliseconds wait, int stop_fd) {
  std::uint8_t head[4];
  if (auto r = read_exact(fd, head, 4, wait, stop_fd); !r) return fail(r.error());
  std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                       (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (size == 0 || size > kMaxMessage) return fail(ErrorCode::Io, "ssh-agent: a message of a bad size");
  std::vector<std::uint8_t> body(size);
  if (auto r = read_exact(fd, body.data(), size, wait, stop_fd); !r) return fail(r.error());
  return body;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!wait_ready(fd, POLLOUT, kAgentAnswerWait, -1)) return fail(ErrorCode::Io, "ssh-agent: cannot send");
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(ErrorCode::Io, fmt::format("ssh-agent: {}", system_error_text(errno)));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

Result<AgentConnection> AgentConnection::connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return fail(ErrorCode::Io, fmt::format("ssh-agent: {}: the socket path is too long", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorCode::Io, fmt::format("ssh-agent: {}", system_error_text(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ErrorCode::Io, fmt::format("ssh-agent: {}: {}", path, system_error_text(err)));
  }
  return AgentConnection(fd);
}

AgentConnection& AgentConnection::operator=(AgentConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AgentConnection::~AgentConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::uint8_t>> AgentConnection::request(std::span<const std::uint8_t> body) {
  if (auto sent = write_all(fd_, frame(body)); !sent) return fail(sent.error());
  return read_message(fd_, kAgentAnswerWait);
}

Result<std::vector<Identity>> AgentConnection::list_identities() {
  const std::uint8_t ask[] = {kRequestIdentities};
  auto answer = request(ask);
  if (!answer) return fail(answer.error());
  return parse_identities_answer(*answer);
}

}  // namespace pelk::agent

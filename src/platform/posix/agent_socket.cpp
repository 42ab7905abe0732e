/*
 * Talks to an SSH agent over Unix sockets as a client, and listens on a private socket of its own
 * for this user's clients. Client reads and writes wait in poll before each transfer, so a silent
 * peer ends in an error instead of a hang. The listener pairs its socket with a stop pipe: one
 * thread can sit in accept_own_user while another calls stop to wake it. Descriptors returned by
 * connect_agent and accept_own_user belong to the caller.
 */
#include "platform/agent_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/fs.h"

namespace pelk {
namespace {

int fd_of(AgentHandle handle) { return static_cast<int>(handle); }

// Waits until `fd` is ready for `events`; false on time-out, error or a stop signal.
bool wait_ready(int fd, short events, std::chrono::milliseconds wait, int stop_fd) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  // Without a stop descriptor (-1) only the first entry is polled.
  const nfds_t n = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    int rc = ::poll(fds, n, static_cast<int>(wait.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // A stop wins even when `fd` became ready at the same moment.
    if (n == 2 && fds[1].revents) return false;
    // Hang-up and error bits count as ready too, so the caller's next recv or send reports the
    // actual cause.
    return fds[0].revents != 0;
  }
}

}  // namespace

std::optional<std::string> default_agent_path() {
  const char* env = std::getenv("SSH_AUTH_SOCK");
  if (!env || !*env) return std::nullopt;
  return std::string(env);
}

Result<AgentHandle> connect_agent(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return fail(ErrorCode::Io, path + ": the socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorCode::Io, system_error_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(ErrorCode::Io, path + ": " + system_error_text(err));
  }
  return AgentHandle{fd};
}

void close_agent_handle(AgentHandle handle) {
  if (handle >= 0) ::close(fd_of(handle));
}

// `wait` limits each pause between pieces, not the whole read: a peer that keeps sending small
// pieces can take longer in total. A negative `stop` means nothing can interrupt the wait.
Result<void> agent_read_exact(AgentHandle handle, std::uint8_t* out, std::size_t size, std::chrono::milliseconds wait,
                              AgentHandle stop) {
  const int fd = fd_of(handle);
  std::size_t got = 0;
  while (got < size) {
    if (!wait_ready(fd, POLLIN, wait, fd_of(stop))) return fail(ErrorCode::Io, "no answer");
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(ErrorCode::Io, system_error_text(errno));
    // Zero bytes means the peer closed before `size` bytes came; what did arrive is already in
    // `out`.
    if (n == 0) return fail(ErrorCode::Io, "the connection closed");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> agent_write_all(AgentHandle handle, std::span<const std::uint8_t> bytes, std::chrono::milliseconds wait) {
  const int fd = fd_of(handle);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!wait_ready(fd, POLLOUT, wait, -1)) return fail(ErrorCode::Io, "cannot send");
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; a plain send would raise SIGPIPE,
    // which ends the process by default.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(ErrorCode::Io, system_error_text(errno));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

Result<AgentListener> AgentListener::open() {
  // Each descriptor is stored here as soon as it exists, so an early return leaves the closing to
  // the destructor. io_error reads errno before that destructor runs.
  AgentListener out;
  auto io_error = [](std::string_view what) {
    return fail(ErrorCode::Io, "agent filter: " + std::string(what) + ": " + system_error_text(errno));
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && *runtime ? runtime : "/tmp";
  std::string tmpl = base + "/pelk-agent-XXXXXX";
  // Leaves room for "/agent" and the terminating zero, so the memcpy below stays within sun_path.
  // With 108 bytes there, a 99-character template is kept and one of 100 falls back to /tmp.
  if (tmpl.size() + 8 >= sizeof(sockaddr_un::sun_path)) tmpl = "/tmp/pelk-agent-XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder with mode 0700, so other users cannot
  // reach the socket even before its own chmod.
  if (!::mkdtemp(tmpl.data())) return io_error("create folder");
  out.folder_ = tmpl;
  out.path_ = tmpl + "/agent";

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return io_error("pipe");
  out.stop_read_ = pipe_fds[0];
  out.stop_write_ = pipe_fds[1];

  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return io_error("socket");
  out.listen_ = listen_fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, out.path_.c_str(), out.path_.size() + 1);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return io_error("bind");
  ::chmod(out.path_.c_str(), 0600);
  if (::listen(listen_fd, 4) != 0) return io_error("listen");
  return out;
}

AgentListener::~AgentListener() {
  for (AgentHandle h : {listen_, stop_read_, stop_write_}) close_agent_handle(h);
  remove_folder();
}

// Both stop and the destructor come here, possibly from different threads; the once flag lets a
// single call do the removal.
void AgentListener::remove_folder() {
  if (!folder_removal_ || folder_.empty()) return;
  std::call_once(*folder_removal_, [this] {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  });
}

// Blocks without a time limit until a client of this user connects, or returns nullopt after stop
// or a poll failure.
std::optional<AgentHandle> AgentListener::accept_own_user() {
  for (;;) {
    pollfd fds[2] = {{fd_of(listen_), POLLIN, 0}, {fd_of(stop_read_), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || fds[1].revents) return std::nullopt;
    int client = ::accept4(fd_of(listen_), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel recorded these credentials when the client connected, so the client cannot choose
    // them. The uid must match exactly: root is turned away too, unless this process runs as root.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid()) return client;
    ::close(client);
  }
}

void AgentListener::stop() {
  const char stop = 1;
  // accept_own_user does not read this byte, so the pipe stays readable and later calls return
  // nullopt at once.
  [[maybe_unused]] auto n = ::write(fd_of(stop_write_), &stop, 1);
  // With the name gone, new clients cannot connect while the listening descriptor is still open.
  remove_folder();
}

}  // namespace pelk

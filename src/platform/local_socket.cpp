/*
 * Finds a private folder for the socket, listens there as the single holder of a lock, and
 * connects to and examines peers. Both the listening and the connecting side build their address
 * through the same length check, so a path that does not fit fails before any socket is made. The
 * lock is taken before the socket file is touched and dropped last, which is what makes removing a
 * leftover socket file sound. Failures carry the errno value as well as a text naming the step.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace pelk {
namespace {

std::unexpected<SocketError> socket_fail(int err, std::string message) {
  return std::unexpected(SocketError{std::error_code(err, std::generic_category()), std::move(message)});
}

std::string errno_text(int err) { return std::strerror(err); }

// Fills a socket address; false when the path does not fit.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  // The zeroed structure also supplies the terminating zero after the copied path, which is why a
  // path exactly as long as sun_path is refused below.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

}  // namespace

// The environment or the user id picks the folder, and the checks after the optional mkdir apply
// to a new folder and an existing one alike.
SocketResult<std::filesystem::path> local_socket_dir(bool create) {
  const uid_t uid = ::geteuid();
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, since it would name a different folder for each working
  // directory; user 1000 then gets /tmp/pelk-1000.
  if (runtime && runtime[0] == '/') dir = std::filesystem::path(runtime) / "pelk";
  else dir = fmt::format("/tmp/pelk-{}", uid);

  // EEXIST is no failure here: whatever already has the name is judged by the checks below.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // errno is copied first because the formatting calls may change it.
    int err = errno;
    return socket_fail(err, fmt::format("create {}: {}", dir.string(), errno_text(err)));
  }
  struct stat st {};
  // lstat rather than stat, so a link planted at the name shows up as a link and fails the folder
  // test.
  if (::lstat(dir.c_str(), &st) != 0) {
    int err = errno;
    return socket_fail(err, fmt::format("socket folder {}: {}", dir.string(), errno_text(err)));
  }
  // Whoever controls this folder could put their own socket where ours is expected.
  if (!S_ISDIR(st.st_mode)) {
    return socket_fail(EACCES, fmt::format("socket folder {} is not a folder (a link or a file)", dir.string()));
  }
  if (st.st_uid != uid) {
    return socket_fail(EACCES, fmt::format("socket folder {} belongs to uid {}, not to this user ({})", dir.string(),
                                           st.st_uid, uid));
  }
  // Any group or other bit refuses the folder: mode 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return socket_fail(EACCES, fmt::format("socket folder {} is open to other users (mode {:o}); it must be 700",
                                           dir.string(), st.st_mode & 07777));
  }
  return dir;
}

SocketResult<std::filesystem::path> local_socket_path(std::string_view name, bool create_dir) {
  auto dir = local_socket_dir(create_dir);
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / fmt::format("{}.sock", name);
  // Built only to learn whether the path fits, so the caller hears of it before trying to listen
  // or connect.
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    return socket_fail(ENAMETOOLONG, fmt::format("socket path {} is too long", path.string()));
  }
  return path;
}

// The order matters: lock, clear the leftover, bind, restrict, listen. An early return lets the
// descriptors close themselves, which also gives up the lock.
SocketResult<LocalListener> LocalListener::listen(const std::filesystem::path& path, int backlog) {
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    return socket_fail(ENAMETOOLONG, fmt::format("socket path {} is too long", path.string()));
  }
  const std::filesystem::path lock_path = path.string() + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) {
    int err = errno;
    return socket_fail(err, fmt::format("{}: {}", lock_path.string(), errno_text(err)));
  }
  // LOCK_NB makes a second instance fail at once instead of waiting for the first to exit; its
  // EWOULDBLOCK is reported as EADDRINUSE.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return socket_fail(EADDRINUSE, fmt::format("another process holds {}", path.string()));
    return socket_fail(err, fmt::format("{}: {}", lock_path.string(), errno_text(err)));
  }
  // Holding the lock, any socket file left here belongs to a listener that is gone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket is removed; a regular file or a link at this path is left alone and stops the
    // start.
    if (!S_ISSOCK(st.st_mode)) {
      return socket_fail(EEXIST, fmt::format("{} exists and is not a socket", path.string()));
    }
    if (::unlink(path.c_str()) != 0) {
      int err = errno;
      return socket_fail(err, fmt::format("remove {}: {}", path.string(), errno_text(err)));
    }
  }
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    int err = errno;
    return socket_fail(err, fmt::format("socket: {}", errno_text(err)));
  }
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    return socket_fail(err, fmt::format("bind {}: {}", path.string(), errno_text(err)));
  }
  // The folder already keeps others out; the file's own mode says the same.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(sock.get(), backlog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return socket_fail(err, fmt::format("listen {}: {}", path.string(), errno_text(err)));
  }
  return LocalListener(path, std::move(sock), std::move(lock));
}

LocalListener::~LocalListener() {
  socket_.reset();
  // A listener that was moved from holds no lock, and must not remove the files its new owner
  // still serves.
  if (!lock_) return;
  // The socket file goes while the lock is still held, so it cannot be a successor's.
  ::unlink(path_.c_str());
  // Then the lock file, but only the one this lock is on: a successor that already made a new
  // one keeps it. Until the close below the lock is still ours, so nobody can take this inode.
  const std::filesystem::path lock_path = path_.string() + ".lock";
  struct stat held {}, named {};
  if (::fstat(lock_.get(), &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    ::unlink(lock_path.c_str());
  }
  // Closing the descriptor ends the flock, so this comes after both files have been dealt with.
  lock_.reset();
}

SocketResult<UniqueFd> connect_local_socket(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    return socket_fail(ENAMETOOLONG, fmt::format("socket path {} is too long", path.string()));
  }
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    int err = errno;
    return socket_fail(err, fmt::format("socket: {}", errno_text(err)));
  }
  int rc;
  // A signal may interrupt a blocking connect before it finishes, so EINTR alone is retried.
  do {
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    return socket_fail(err, fmt::format("connect {}: {}", path.string(), errno_text(err)));
  }
  return sock;
}

bool peer_hung_up(int fd) {
  // The zero timeout makes poll return at once. A peer that only shut down its sending side raises
  // POLLRDHUP, which is left out of the test below, so it does not count as gone.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The kernel fills these in when the connection is made, so they are not something the peer sends;
// sid stays empty here.
SocketResult<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    return socket_fail(err, fmt::format("peer credentials: {}", errno_text(err)));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace pelk

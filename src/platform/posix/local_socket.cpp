#include "platform/local_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace pelk {
namespace {

std::unexpected<SocketError> socket_fail(int err, std::string message) {
  return std::unexpected(SocketError{std::error_code(err, std::generic_category()), std::move(message)});
}

std::string errno_text(int err) { return std::strerror(err); }

// Fills a socket address; false when the path does not fit.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

// Why `dir` is no place for our sockets, or nothing when it is a private folder of ours. Whoever
// controls the folder could put their own socket where ours is expected or hold our lock file.
std::optional<std::string> folder_problem(const std::filesystem::path& dir, const struct stat& st, uid_t uid) {
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder (a link or a file)", dir.string());
  if (st.st_uid != uid) return fmt::format("{} belongs to uid {}, not to this user ({})", dir.string(), st.st_uid, uid);
  if ((st.st_mode & 077) != 0) {
    return fmt::format("{} is open to other users (mode {:o}); it must be 700", dir.string(), st.st_mode & 07777);
  }
  return std::nullopt;
}

bool is_private_folder(const std::filesystem::path& dir, uid_t uid) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && !folder_problem(dir, st, uid);
}

// The stand-in folders "{base}/{name}-XXXXXX" that are private folders of ours, by name. Nobody
// else can make a folder that belongs to us, so one found here is as good as the usual one; the
// first by name is the one every process agrees on.
std::vector<std::filesystem::path> private_stand_ins(const std::filesystem::path& base, const std::string& name,
                                                     uid_t uid) {
  std::vector<std::filesystem::path> found;
  DIR* listing = ::opendir(base.c_str());
  if (!listing) return found;
  const std::string prefix = name + "-";
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view entry_name = entry->d_name;
    if (entry_name.size() != prefix.size() + 6 || !entry_name.starts_with(prefix)) continue;
    std::filesystem::path candidate = base / entry_name;
    if (is_private_folder(candidate, uid)) found.push_back(std::move(candidate));
  }
  ::closedir(listing);
  std::sort(found.begin(), found.end());
  return found;
}

// A new stand-in with a name nobody can guess ahead; when another process made one at the same
// moment, both keep the first by name and the other is removed again.
SocketResult<std::filesystem::path> create_stand_in(const std::filesystem::path& base, const std::string& name,
                                                    uid_t uid, const std::string& problem) {
  std::string pattern = (base / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    int err = errno;
    return socket_fail(err, fmt::format("socket folder {}, and no other folder could be made in {}: {}", problem,
                                        base.string(), errno_text(err)));
  }
  const std::filesystem::path made = pattern;
  auto found = private_stand_ins(base, name, uid);
  if (found.empty()) {
    return socket_fail(EACCES, fmt::format("socket folder {}, and the folder {} made instead is not private", problem,
                                           made.string()));
  }
  if (found.front() != made) ::rmdir(made.c_str());
  return found.front();
}

}  // namespace

SocketResult<std::filesystem::path> local_socket_dir(bool create) {
  const uid_t uid = ::geteuid();
  std::filesystem::path base;
  std::string name;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    base = runtime;
    name = "pelk";
  } else {
    base = "/tmp";
    name = fmt::format("pelk-{}", uid);
  }
  const std::filesystem::path dir = base / name;

  struct stat st {};
  bool exists = ::lstat(dir.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    int err = errno;
    return socket_fail(err, fmt::format("socket folder {}: {}", dir.string(), errno_text(err)));
  }
  std::optional<std::string> problem;
  if (exists) {
    problem = folder_problem(dir, st, uid);
    if (!problem) return dir;
  }
  // The usual folder is missing or taken (another user may make /tmp/pelk-{uid} before us): a
  // stand-in made earlier for that reason is where our daemon listens.
  if (auto found = private_stand_ins(base, name, uid); !found.empty()) return found.front();
  if (!create) {
    return socket_fail(ENOENT, problem ? fmt::format("socket folder {}", *problem)
                                       : fmt::format("socket folder {}: {}", dir.string(), errno_text(ENOENT)));
  }
  if (!exists) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      int err = errno;
      return socket_fail(err, fmt::format("create {}: {}", dir.string(), errno_text(err)));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      int err = errno;
      return socket_fail(err, fmt::format("socket folder {}: {}", dir.string(), errno_text(err)));
    }
    problem = folder_problem(dir, st, uid);
    if (!problem) return dir;
  }
  return create_stand_in(base, name, uid, *problem);
}

SocketResult<std::filesystem::path> local_socket_path(std::string_view name, bool create_dir) {
  auto dir = local_socket_dir(create_dir);
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / fmt::format("{}.sock", name);
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    return socket_fail(ENAMETOOLONG, fmt::format("socket path {} is too long", path.string()));
  }
  return path;
}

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
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return socket_fail(EADDRINUSE, fmt::format("another process holds {}", path.string()));
    return socket_fail(err, fmt::format("{}: {}", lock_path.string(), errno_text(err)));
  }
  // Holding the lock, any socket file left here belongs to a listener that is gone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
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
  struct stat bound {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &bound) != 0 || ::listen(sock.get(), backlog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return socket_fail(err, fmt::format("listen {}: {}", path.string(), errno_text(err)));
  }
  return LocalListener(path, std::move(sock), std::move(lock),
                       FileMark{static_cast<std::uint64_t>(bound.st_dev), static_cast<std::uint64_t>(bound.st_ino)});
}

LocalListener::~LocalListener() {
  socket_.reset();
  if (!lock_) return;
  // The socket file goes while the lock is still held, and only when it is the one bound here:
  // one removed by hand (with its lock file) may stand again for a successor that locked anew.
  struct stat socket_file {};
  if (::lstat(path_.c_str(), &socket_file) == 0 && static_cast<std::uint64_t>(socket_file.st_dev) == socket_file_.device &&
      static_cast<std::uint64_t>(socket_file.st_ino) == socket_file_.inode) {
    ::unlink(path_.c_str());
  }
  // Then the lock file, but only the one this lock is on: a successor that already made a new
  // one keeps it. Until the close below the lock is still ours, so nobody can take this inode.
  const std::filesystem::path lock_path = path_.string() + ".lock";
  struct stat held {}, named {};
  if (::fstat(lock_.get(), &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    ::unlink(lock_path.c_str());
  }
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
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

SocketResult<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    return socket_fail(err, fmt::format("peer credentials: {}", errno_text(err)));
  }
  return PeerCredentials{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
}

}  // namespace pelk

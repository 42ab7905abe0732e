// The local channel's endpoint, standing in for a per-user named pipe: a Unix-domain socket in a
// folder only the user can reach, held by the first instance through a lock file, with the
// peer's identity read from the kernel on both sides.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace pelk {

struct PeerCredentials {
  std::int64_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Failures keep the system's error code, so a caller can tell "nobody listens" from "refused".
struct SocketError {
  std::error_code code;
  std::string message;
};
template <class T>
using SocketResult = std::expected<T, SocketError>;

// Where the sockets live: $XDG_RUNTIME_DIR/pelk when that variable holds an absolute path, else
// /tmp/pelk-{uid}; a folder counts only when lstat shows a real folder, not a link, owned by this
// user, with no group or other permission bits. When that folder is missing or taken (another user
// can make /tmp/pelk-{uid} first), a private stand-in "{folder}-XXXXXX" beside it that an earlier
// run made is used. With `create`, a missing folder is made 0700, and a taken one gets a new
// stand-in with an unguessable name; the taken folder is left alone. Without `create`, nothing
// usable is ENOENT; a failure to make a stand-in names what is wrong with the usual folder.
SocketResult<std::filesystem::path> local_socket_dir(bool create);

// dir/{name}.sock for a name made by the caller. Fails (ENAMETOOLONG) when the path does not fit
// a socket address.
SocketResult<std::filesystem::path> local_socket_path(std::string_view name, bool create_dir);

// A listening socket and its first-instance lock. Destroying it closes the socket and removes the
// socket file, which is still ours because the lock is held until then, and then the lock file
// when it is still the one the lock is on.
class LocalListener {
 public:
  // Takes an exclusive flock on "{path}.lock" without waiting (another holder: EADDRINUSE,
  // "another process holds {path}"), removes a stale socket file, binds, restricts the file to
  // 0600 and listens.
  static SocketResult<LocalListener> listen(const std::filesystem::path& path, int backlog = 128);

  LocalListener(LocalListener&&) = default;
  LocalListener& operator=(LocalListener&&) = default;
  ~LocalListener();

  int fd() const { return socket_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Gives the listening descriptor to the caller's event loop; the lock and the file stay ours.
  int release_fd() { return socket_.release(); }

 private:
  LocalListener(std::filesystem::path path, UniqueFd socket, UniqueFd lock)
      : path_(std::move(path)), socket_(std::move(socket)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd socket_;
  UniqueFd lock_;
};

// A blocking connect to the socket at `path`; the descriptor is close-on-exec. ENOENT or
// ECONNREFUSED mean nobody listens; EACCES that the system refused access.
SocketResult<UniqueFd> connect_local_socket(const std::filesystem::path& path);

// True when the other end of a connected socket is closed for good (its process closed it or
// exited), not merely shut for sending; never waits.
bool peer_hung_up(int fd);

// Who is on the other end of a connected Unix-domain socket, as the kernel recorded it.
SocketResult<PeerCredentials> peer_credentials(int fd);

}  // namespace pelk

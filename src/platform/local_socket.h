// The local channel's endpoint. On Windows it is a per-user named pipe ("\\.\pipe\{name}") that
// only its owner may open, held by its first instance. Elsewhere a Unix-domain socket stands in
// for it: a socket in a folder only the user can reach, held by the first instance through a lock
// file. Either way the peer's identity is read from the system on both sides.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace pelk {

#ifdef _WIN32
// A pipe HANDLE.
using LocalHandle = void*;

// An owned pipe handle, closed when the owner goes away.
class UniqueLocal {
 public:
  UniqueLocal() = default;
  explicit UniqueLocal(LocalHandle h) : h_(h) {}
  UniqueLocal(UniqueLocal&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueLocal& operator=(UniqueLocal&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  UniqueLocal(const UniqueLocal&) = delete;
  UniqueLocal& operator=(const UniqueLocal&) = delete;
  ~UniqueLocal() { reset(); }

  LocalHandle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  LocalHandle release() { return std::exchange(h_, nullptr); }
  void reset(LocalHandle h = nullptr);

 private:
  LocalHandle h_ = nullptr;
};
#else
using LocalHandle = int;
using UniqueLocal = UniqueFd;
#endif

struct PeerCredentials {
  std::int64_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // Windows: the account as a SID text ("S-1-5-21-..."): on the daemon's end the client process's
  // user, on the client's end the pipe's owner. Empty elsewhere.
  std::string sid;
};

// Failures keep the system's error code, so a caller can tell "nobody listens" from "refused".
struct SocketError {
  std::error_code code;
  std::string message;
};
template <class T>
using SocketResult = std::expected<T, SocketError>;

// Where the sockets live (Windows: nowhere, pipes have no folder; ENOENT): $XDG_RUNTIME_DIR/pelk when that variable holds an absolute path, else
// /tmp/pelk-{uid}; a folder counts only when lstat shows a real folder, not a link, owned by this
// user, with no group or other permission bits. When that folder is missing or taken (another user
// can make /tmp/pelk-{uid} first), a private stand-in "{folder}-XXXXXX" beside it that an earlier
// run made is used. With `create`, a missing folder is made 0700, and a taken one gets a new
// stand-in with an unguessable name; the taken folder is left alone. Without `create`, nothing
// usable is ENOENT; a failure to make a stand-in names what is wrong with the usual folder.
SocketResult<std::filesystem::path> local_socket_dir(bool create);

// dir/{name}.sock for a name made by the caller. Fails (ENAMETOOLONG) when the path does not fit
// a socket address. Windows: "\\.\pipe\{name}"; a name with a backslash or over 256 characters
// fails (ENAMETOOLONG as well).
SocketResult<std::filesystem::path> local_socket_path(std::string_view name, bool create_dir);

#ifdef _WIN32
// The pipe's security descriptor, made once per listener.
struct PipeSecurity;
#endif

// A listening socket and its first-instance lock. Destroying it closes the socket and removes the
// socket file and then the lock file, each only while it is still the one this listener made (a
// file removed by hand may have been made again by a successor).
class LocalListener {
 public:
  // Takes an exclusive flock on "{path}.lock" without waiting (another holder: EADDRINUSE,
  // "another process holds {path}"), removes a stale socket file, binds, restricts the file to
  // 0600 and listens.
  // Windows: creates the pipe's first instance (duplex, byte stream, overlapped, remote clients
  // refused) with the owner-only security descriptor; when any process already holds an instance
  // of the name: EADDRINUSE, "another process holds {path}".
  static SocketResult<LocalListener> listen(const std::filesystem::path& path, int backlog = 128);

  LocalListener(LocalListener&&) = default;
  LocalListener& operator=(LocalListener&&) = default;
  ~LocalListener();

  const std::filesystem::path& path() const { return path_; }
#ifdef _WIN32
  // Gives the first, pending instance to the caller's accept loop.
  UniqueLocal release_first() { return std::move(first_); }
  // Makes further instances of the same pipe (same options and descriptor, not the first); it
  // may outlive the listener.
  std::function<SocketResult<UniqueLocal>()> instance_maker() const;

 private:
  LocalListener(std::filesystem::path path, std::shared_ptr<const PipeSecurity> security, UniqueLocal first)
      : path_(std::move(path)), security_(std::move(security)), first_(std::move(first)) {}
  std::filesystem::path path_;
  std::shared_ptr<const PipeSecurity> security_;
  UniqueLocal first_;
#else
  int fd() const { return socket_.get(); }
  // Gives the listening descriptor to the caller's event loop; the lock and the file stay ours.
  int release_fd() { return socket_.release(); }

 private:
  struct FileMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  LocalListener(std::filesystem::path path, UniqueFd socket, UniqueFd lock, FileMark socket_file)
      : path_(std::move(path)), socket_(std::move(socket)), lock_(std::move(lock)), socket_file_(socket_file) {}
  std::filesystem::path path_;
  UniqueFd socket_;
  UniqueFd lock_;
  FileMark socket_file_;
#endif
};

// A blocking connect to the socket at `path`; the descriptor is close-on-exec. ENOENT or
// ECONNREFUSED mean nobody listens; EACCES that the system refused access. Windows: opens the pipe
// for overlapped reading and writing, waiting without limit while every instance is busy.
SocketResult<UniqueLocal> connect_local_socket(const std::filesystem::path& path);

// True when the other end of a connected socket is closed for good (its process closed it or
// exited), not merely shut for sending; never waits.
bool peer_hung_up(LocalHandle fd);

// Who is on the other end of a connected Unix-domain socket, as the kernel recorded it. Windows:
// on the daemon's end the client's process id and its process's user, on the client's end the
// daemon's process id and the pipe's owner.
SocketResult<PeerCredentials> peer_credentials(LocalHandle fd);

}  // namespace pelk

// A small SFTP version 3 client on one session channel: the handshake with the server's extension
// list, attributes (STAT, LSTAT, SETSTAT), whole-directory reads, MKDIR, REALPATH, READLINK,
// RENAME, posix-rename, and files opened for pipelined block reads and writes. Several coroutines
// may share a Session: each request (or pipelined batch) holds the session's lock from its first
// packet to its last reply. Server failures come back as REMOTE errors whose message is the
// server's status text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/mutex.h"
#include "core/error.h"
#include "engine/ssh/channel.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk::sftp {

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;  // file-type bits included
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
};

struct NameEntry {
  std::string name;
  std::string longname;  // the server's `ls -l` style line
  Attrs attrs;
};

// Status codes of the protocol's STATUS reply.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusEof = 1;
inline constexpr std::uint32_t kStatusNoSuchFile = 2;
inline constexpr std::uint32_t kStatusPermissionDenied = 3;

// What the server's limits extension reported (0: no limit given); none without the extension.
struct Limits {
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
  std::uint64_t max_open_handles = 0;
};

class Session {
 public:
  // Version handshake on a channel that already carries the "sftp" subsystem.
  static asio::awaitable<Result<std::unique_ptr<Session>>> start(ssh::Channel channel);

  std::uint32_t version() const { return version_; }
  const std::vector<std::pair<std::string, std::string>>& extensions() const { return extensions_; }
  // Whether the server announced the extension, any version.
  bool has_extension(std::string_view name) const;
  // Asked for once at start-up when the server announces "limits@openssh.com".
  const std::optional<Limits>& limits() const { return limits_; }
  // The largest read or write to ask for: the server's limit within its packet limit, else 32 KiB.
  std::uint64_t read_size() const;
  std::uint64_t write_size() const;

  asio::awaitable<Result<Attrs>> stat(std::string path);
  asio::awaitable<Result<Attrs>> lstat(std::string path);
  // Every entry but "." and "..", in the order the server sent them.
  asio::awaitable<Result<std::vector<NameEntry>>> read_dir(std::string path);

  // Sets the permission bits and/or both times (access and modification) of a path.
  asio::awaitable<Result<void>> setstat(std::string path, std::optional<std::uint32_t> permissions,
                                        std::optional<std::uint32_t> time);
  // With `permissions`, the server creates the folder with those bits (its creation mask may cut them).
  asio::awaitable<Result<void>> mkdir(std::string path, std::optional<std::uint32_t> permissions = std::nullopt);
  asio::awaitable<Result<void>> remove(std::string path);
  asio::awaitable<Result<std::string>> realpath(std::string path);
  asio::awaitable<Result<std::string>> readlink(std::string path);
  // The plain RENAME (servers refuse to replace an existing target).
  asio::awaitable<Result<void>> rename(std::string from, std::string to);
  // OpenSSH's posix-rename, which replaces the target; only when has_extension says it is there.
  asio::awaitable<Result<void>> posix_rename(std::string from, std::string to);

  // Open flags of the protocol.
  static constexpr std::uint32_t kOpenRead = 0x01;
  static constexpr std::uint32_t kOpenWrite = 0x02;
  static constexpr std::uint32_t kOpenCreate = 0x08;
  static constexpr std::uint32_t kOpenTruncate = 0x10;
  // A file handle; `permissions` is sent only when given.
  asio::awaitable<Result<std::string>> open(std::string path, std::uint32_t flags,
                                            std::optional<std::uint32_t> permissions = std::nullopt);
  asio::awaitable<Result<void>> close_handle(std::string handle);
  // Reads up to `length` bytes from `offset` with several READ requests in flight; fewer bytes
  // (none at the end of the file) when the server returns less.
  asio::awaitable<Result<std::string>> read_at(std::string handle, std::uint64_t offset, std::uint64_t length);
  // Writes all of `data` at `offset` with several WRITE requests in flight.
  asio::awaitable<Result<void>> write_at(std::string handle, std::uint64_t offset, std::string data);

  asio::awaitable<void> close();
  // True once the channel failed or closed: nothing more can go over it.
  bool broken() const { return broken_ || channel_.closed(); }

 private:
  explicit Session(ssh::Channel channel) : channel_(std::move(channel)) {}
  struct Reply {
    std::uint8_t type = 0;
    std::string body;  // after the request id
  };
  asio::awaitable<Result<void>> send_packet(std::uint8_t type, std::string payload);
  asio::awaitable<Result<std::string>> next_packet();
  // Sends one request (the id is put in front of `payload`) and waits for its reply.
  asio::awaitable<Result<Reply>> request(std::uint8_t type, std::string payload);
  asio::awaitable<Result<Attrs>> attrs_of(std::uint8_t type, std::string path);
  // request() without the lock, for callers that hold it.
  asio::awaitable<Result<Reply>> request_locked(std::uint8_t type, std::string payload);
  asio::awaitable<Result<void>> status_request(std::uint8_t type, std::string payload);
  asio::awaitable<Result<std::string>> name_request(std::uint8_t type, std::string path);
  // A request whose payload is one path; a STATUS reply is its error.
  asio::awaitable<Result<Reply>> path_request(std::uint8_t type, std::string path);
  // Sends every payload (ids put in front) with at most `window` unanswered and returns the
  // replies in payload order.
  asio::awaitable<Result<std::vector<Reply>>> pipeline(std::uint8_t type, std::vector<std::string> payloads,
                                                       std::size_t window);

  ssh::Channel channel_;
  std::string buffer_;
  std::uint32_t next_id_ = 1;
  std::uint32_t version_ = 0;
  std::vector<std::pair<std::string, std::string>> extensions_;
  std::optional<Limits> limits_;
  async::Mutex lock_;
  bool broken_ = false;
};

// Parses the attribute block at the reader's position; none when it runs past the end.
std::optional<Attrs> parse_attrs(std::string_view bytes, std::size_t& pos);

// An SFTP session on a new channel of the pooled connection. The channel's own failure passes on
// unchanged; a refused subsystem or a failed handshake is REMOTE "SFTP unavailable: {}" with the
// hint to use the exec-based commands.
asio::awaitable<Result<std::unique_ptr<Session>>> open_sftp(PooledConnectionPtr connection);

}  // namespace pelk::sftp

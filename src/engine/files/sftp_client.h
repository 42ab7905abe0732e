// A small SFTP version 3 client on one session channel: the handshake with the server's extension
// list, attributes (STAT, LSTAT, SETSTAT), whole-directory reads, MKDIR, REALPATH, READLINK,
// RENAME, posix-rename, statvfs, and files opened for pipelined block reads and writes. Several coroutines
// may share a Session: their requests interleave on the channel and every reply is matched to its
// request by id, so one file's round trips overlap with another's. Server failures come back as
// REMOTE errors whose message is the server's status text. A server that goes silent while a request
// waits (no byte for the stall time) breaks the session with TIMEOUT, and a raised cancel flag breaks
// it at once: nothing waits on a stopped server for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/notifier.h"
#include "core/async/watched.h"
#include "core/error.h"
#include "engine/files/sftp_replies.h"
#include "engine/ssh/channel.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk::sftp {

// How long a waiting request lets the server send nothing before the session counts as stalled.
inline constexpr std::chrono::milliseconds kDefaultStall{20000};

// What ends a wait on the server other than its answer.
struct RequestWatch {
  // No byte from the server (and no room for ours) for this long: TIMEOUT.
  std::chrono::milliseconds stall = kDefaultStall;
  // Raised by whoever no longer wants the answers (a client gone, a daemon stopping).
  std::shared_ptr<async::Watched<bool>> cancel;
};

// The error of a session whose server went silent for `stall`.
Error stalled_error(std::chrono::milliseconds stall);
// The error of a session given up through its cancel flag.
Error cancelled_error();

class Session {
 public:
  // Version handshake on a channel that already carries the "sftp" subsystem.
  static asio::awaitable<Result<std::unique_ptr<Session>>> start(ssh::Channel channel, RequestWatch watch = {});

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

  // Sets the permission bits and/or both times (access and modification) of a path, following a
  // link there (OpenSSH's server does).
  asio::awaitable<Result<void>> setstat(std::string path, std::optional<std::uint32_t> permissions,
                                        std::optional<std::uint32_t> time);
  // The same on the name itself, never through a link (OpenSSH's lsetstat extension; only when
  // has_extension says it is there). A link's own bits cannot change: the server refuses those.
  asio::awaitable<Result<void>> lsetstat(std::string path, std::optional<std::uint32_t> permissions,
                                         std::optional<std::uint32_t> time);
  // With `permissions`, the server creates the folder with those bits (its creation mask may cut them).
  asio::awaitable<Result<void>> mkdir(std::string path, std::optional<std::uint32_t> permissions = std::nullopt);
  asio::awaitable<Result<void>> remove(std::string path);
  // An empty folder; the server refuses one that holds anything.
  asio::awaitable<Result<void>> rmdir(std::string path);
  asio::awaitable<Result<std::string>> realpath(std::string path);
  asio::awaitable<Result<std::string>> readlink(std::string path);
  // The plain RENAME (servers refuse to replace an existing target).
  asio::awaitable<Result<void>> rename(std::string from, std::string to);
  // OpenSSH's posix-rename, which replaces the target; only when has_extension says it is there.
  asio::awaitable<Result<void>> posix_rename(std::string from, std::string to);
  // The space of the file system holding `path` (OpenSSH's statvfs extension; only when
  // has_extension says it is there).
  asio::awaitable<Result<FsSpace>> statvfs(std::string path);

  // Open flags of the protocol.
  static constexpr std::uint32_t kOpenRead = 0x01;
  static constexpr std::uint32_t kOpenWrite = 0x02;
  static constexpr std::uint32_t kOpenCreate = 0x08;
  static constexpr std::uint32_t kOpenTruncate = 0x10;
  // With kOpenCreate: fails when anything, a link included, has the name.
  static constexpr std::uint32_t kOpenExclusive = 0x20;
  // A file handle; `permissions` is sent only when given.
  asio::awaitable<Result<std::string>> open(std::string path, std::uint32_t flags,
                                            std::optional<std::uint32_t> permissions = std::nullopt);
  asio::awaitable<Result<void>> close_handle(std::string handle);
  // Permission bits and/or both times of an open file (FSETSTAT).
  asio::awaitable<Result<void>> fsetstat(std::string handle, std::optional<std::uint32_t> permissions,
                                         std::optional<std::uint32_t> time);

  // Pipelined reads and writes: each send puts one request on the channel and returns its id
  // without waiting; the matching *_reply waits for that answer. Callers keep as many in flight as
  // they like and forget() the ids whose answers they no longer want.
  asio::awaitable<Result<std::uint32_t>> send_read(std::string handle, std::uint64_t offset, std::uint32_t length);
  // The data read; empty at the end of the file. `length` bounds what a sound answer may carry.
  asio::awaitable<Result<std::string>> read_reply(std::uint32_t id, std::uint32_t length);
  // `data` must stay valid until the returned awaitable completes.
  asio::awaitable<Result<std::uint32_t>> send_write(std::string handle, std::uint64_t offset, std::string_view data);
  // FSETSTAT and CLOSE without waiting; on one handle the server takes requests in order.
  asio::awaitable<Result<std::uint32_t>> send_fsetstat(std::string handle, std::optional<std::uint32_t> permissions,
                                                       std::optional<std::uint32_t> time);
  asio::awaitable<Result<std::uint32_t>> send_close(std::string handle);
  // The answer of a request whose reply is a STATUS (WRITE, FSETSTAT, CLOSE): OK or its error.
  asio::awaitable<Result<void>> status_reply(std::uint32_t id);
  // An answer that arrives for `id` (or already did) is dropped.
  void forget(std::uint32_t id);

  asio::awaitable<void> close();
  // True once the channel failed or closed: nothing more can go over it.
  bool broken() const { return broken_.load() || channel_.closed(); }
  // What ends this session's waits: a second session of the same job is opened with it.
  const RequestWatch& watch() const { return watch_; }

 private:
  Session(ssh::Channel channel, RequestWatch watch);
  // One packet as it arrived: its bytes (type, id, body) from `start` of `bytes`. A large packet keeps
  // the buffer it arrived in, the length before it, rather than being copied out of it.
  struct Packet {
    std::string bytes;
    std::size_t start = 0;
    std::string_view view() const { return std::string_view(bytes).substr(start); }
  };
  struct Reply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    Packet packet;
    std::string_view body() const { return packet.view().substr(5); }
    ReplyView view() const { return ReplyView{type, id, body()}; }
  };
  class ReadTurn;
  // The handshake's packet, which carries no id.
  asio::awaitable<Result<void>> send_packet(std::uint8_t type, std::string payload);
  asio::awaitable<Result<Packet>> next_packet();
  // Puts a whole packet on the channel, waiting no longer than the stall time (a server that stops
  // reading shuts the window); a failed write marks the session broken.
  asio::awaitable<Result<void>> write_watched(std::string packet);
  // Puts `head` then `data` after a new id on the channel; the id, once the channel has it all.
  asio::awaitable<Result<std::uint32_t>> send_request(std::uint8_t type, std::string_view head,
                                                      std::string_view data = {});
  // The answer to `id`. Whoever waits while nobody reads the channel reads it, hands the answers
  // of others to them and passes the turn on once its own has come.
  asio::awaitable<Result<Reply>> await_reply(std::uint32_t id);
  // Sends one request and waits for its reply.
  asio::awaitable<Result<Reply>> request(std::uint8_t type, std::string payload);
  asio::awaitable<Result<Attrs>> attrs_of(std::uint8_t type, std::string path);
  asio::awaitable<Result<void>> status_request(std::uint8_t type, std::string payload);
  asio::awaitable<Result<std::string>> name_request(std::uint8_t type, std::string path);
  // A request whose payload is one path; a STATUS reply is its error.
  asio::awaitable<Result<Reply>> path_request(std::uint8_t type, std::string path);
  void mark_broken(const Error& error);
  // Completes with the stall error once nothing came from the server (nor went to it) since the
  // later of `since` and the last progress for the stall time, or with the cancel error once the
  // cancel flag is raised; stops early (its value unused) when the awaiting operation is cancelled.
  asio::awaitable<Error> stall_watch(std::chrono::steady_clock::time_point since);
  void note_progress();

  ssh::Channel channel_;
  RequestWatch watch_;
  // steady_clock ticks of the last byte that came from the server or last request it took.
  std::atomic<std::int64_t> progress_{0};
  // The reading turn's alone.
  std::string buffer_;
  std::size_t head_ = 0;  // where the next packet starts in buffer_
  std::uint32_t version_ = 0;
  std::vector<std::pair<std::string, std::string>> extensions_;
  std::optional<Limits> limits_;
  std::atomic<bool> broken_ = false;

  std::mutex state_mutex_;
  std::uint32_t next_id_ = 1;
  // Sent and not yet answered; true when nobody waits for the answer any more.
  std::unordered_map<std::uint32_t, bool> outstanding_;
  // Answered, not yet taken by the request's waiter.
  std::unordered_map<std::uint32_t, Reply> arrived_;
  bool reading_ = false;
  std::optional<Error> failure_;
  async::Notifier arrivals_;
};

// An SFTP session on a new channel of the pooled connection. The channel's own failure passes on
// unchanged; a refused subsystem or a failed handshake is REMOTE "SFTP unavailable: {}" with the
// hint to use the exec-based commands; a server that never answers the handshake is TIMEOUT.
asio::awaitable<Result<std::unique_ptr<Session>>> open_sftp(PooledConnectionPtr connection, RequestWatch watch = {});

}  // namespace pelk::sftp

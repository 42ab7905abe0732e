// Moves bytes between a real transport and our end of a socketpair whose other end libssh
// owns (SSH_OPTIONS_FD). libssh treats EAGAIN on its socket as a broken connection, so
// nothing but libssh may read or write its end; this pump never touches it. The pump keeps
// the first bytes the server sent (connect diagnostics), counts bytes both ways (idle time
// and keepalive), and fails libssh on demand by closing our end (deadlines).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>

#include "core/async/wait_room.h"
#include "core/error.h"
#include "engine/ssh/transport.h"
#include "platform/native_socket.h"

namespace pelk::ssh {

// The first bytes a server sent over one transport, at most kKept; shared with whoever
// diagnoses a failed connect, so it outlives the connection.
class TransportRecord {
 public:
  static constexpr std::size_t kKept = 64;
  void note_received(std::span<const char> bytes);
  std::string first_bytes() const;
  bool received_any() const;

 private:
  mutable std::mutex mutex_;
  std::string first_;
};

struct Traffic {
  std::uint64_t bytes_in = 0;   // from the server
  std::uint64_t bytes_out = 0;  // to the server
  async::Clock::time_point last_in{};
  async::Clock::time_point last_out{};
};

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  struct Started {
    std::shared_ptr<Pump> pump;
    NativeSocket libssh_fd = kNoSocket;  // the caller owns it: hand it to libssh with SSH_OPTIONS_FD
  };
  // Makes the socketpair and starts copying on a strand of `io`.
  static Result<Started> start(asio::any_io_executor io, std::unique_ptr<Transport> transport,
                               std::shared_ptr<TransportRecord> record);
  ~Pump();

  // Ends both directions now; libssh then sees its socket close. Any thread.
  void close();
  TransportKind kind() const { return kind_; }
  Traffic traffic() const;
  bool finished() const { return finished_.load(); }

  // How long the pump waits for the server to close after libssh has let go of its end.
  static constexpr std::chrono::seconds kLingerAfterLibssh{2};

 private:
  struct Private {};

 public:
  Pump(Private, asio::any_io_executor strand, NativeSocket our_fd, std::unique_ptr<Transport> transport,
       std::shared_ptr<TransportRecord> record);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TransportKind kind_;
  std::atomic<std::uint64_t> bytes_in_{0}, bytes_out_{0};
  std::atomic<std::int64_t> last_in_{0}, last_out_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace pelk::ssh

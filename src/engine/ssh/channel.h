// One SSH channel (a session or a direct-tcpip stream) of a Connection, as its users see it.
// A Channel is a shared handle: copies refer to the same channel (one coroutine may read
// while another writes), and the channel is closed when the last copy goes away. Every
// call is safe from any thread; libssh itself is only ever called on the connection's
// owner strand (see connection.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"

namespace pelk::ssh {

class Connection;

namespace detail {
struct ChannelCore;
struct ChannelHandle;
}  // namespace detail

// What read() returns, in arrival order. Data that arrived before an EOF or a close is
// always delivered before it. Closed is the last event; reading after it yields Closed again.
struct ChannelEvent {
  enum class Kind : std::uint8_t { Stdout, Stderr, Eof, ExitStatus, ExitSignal, Closed };
  Kind kind = Kind::Closed;
  std::string data;            // Stdout, Stderr
  std::uint32_t exit_status = 0;  // ExitStatus
  std::string signal;          // ExitSignal: the name without "SIG", as the server sent it ("TERM")
  bool core_dumped = false;    // ExitSignal
  std::string error_message;   // ExitSignal
};

class Channel {
 public:
  Channel() = default;

  // Channel requests; each waits for the server's answer. A refusal is an Error with code
  // REMOTE and libssh's text ("Channel request exec failed"). A command longer than the server
  // takes in one request, or than the host's shell takes as its one argument (request_size.h), is
  // refused with USAGE before anything is sent.
  asio::awaitable<Result<void>> request_pty(std::string term, int cols, int rows);
  asio::awaitable<Result<void>> shell();
  asio::awaitable<Result<void>> exec(std::string command);
  asio::awaitable<Result<void>> subsystem(std::string name);
  asio::awaitable<Result<void>> set_env(std::string name, std::string value);
  // No answer is asked for; completes when the request is queued in order with the others.
  asio::awaitable<Result<void>> window_change(int cols, int rows);

  // The next event. Buffered output is bounded: while nobody reads, the server's window
  // stays shut, so one slow reader never holds up the connection's other channels.
  // Fails with SESSION_CLOSED (libssh's text) when the connection ends before the channel.
  asio::awaitable<Result<ChannelEvent>> read();

  // Sends `data` as it fits into the server's window; completes when libssh has all of it.
  asio::awaitable<Result<void>> write(std::string data);
  asio::awaitable<Result<void>> send_eof();
  // Sends close; completes once it is queued. The Closed event follows the server's answer.
  asio::awaitable<Result<void>> close();

  // True once the channel can carry nothing more: closed by either side or connection lost.
  bool closed() const;
  std::optional<std::uint32_t> exit_status() const;
  std::optional<std::string> exit_signal() const;
  const std::shared_ptr<Connection>& connection() const;
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend class Connection;
  friend class SessionOwner;
  explicit Channel(std::shared_ptr<detail::ChannelHandle> handle) : handle_(std::move(handle)) {}
  detail::ChannelCore& core() const;

  std::shared_ptr<detail::ChannelHandle> handle_;
};

}  // namespace pelk::ssh

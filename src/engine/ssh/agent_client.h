// A blocking client of the local SSH agent on its Unix socket ($SSH_AUTH_SOCK): list the
// identities, and pass one request through (the stand-in agent forwards signing requests with
// it). Every wait is bounded; run it off the I/O threads.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/ssh/agent_protocol.h"
#include "platform/agent_socket.h"

namespace pelk::agent {

// How long one answer of the agent may take.
inline constexpr std::chrono::seconds kAgentAnswerWait{30};

// The agent's socket: `configured` when given (empty: no agent), else the user's own agent
// (default_agent_path).
std::optional<std::string> agent_socket_path(const std::optional<std::string>& configured);

// Reads one length-prefixed message body from `fd`, waiting at most `wait` for each part and
// giving up early when `stop_fd` (if not kNoAgentHandle) becomes readable. IO on failure or end
// of stream.
Result<std::vector<std::uint8_t>> read_message(AgentHandle fd, std::chrono::milliseconds wait,
                                               AgentHandle stop_fd = kNoAgentHandle);
// Writes all of `bytes`; IO on failure (a closed peer never raises SIGPIPE).
Result<void> write_all(AgentHandle fd, std::span<const std::uint8_t> bytes);

class AgentConnection {
 public:
  // IO "ssh-agent: {path}: {system text}" when nothing answers there.
  static Result<AgentConnection> connect(const std::string& path);
  AgentConnection(AgentConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = kNoAgentHandle; }
  AgentConnection& operator=(AgentConnection&& other) noexcept;
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;
  ~AgentConnection();

  // Sends a message body (type byte first) and returns the answer's body.
  Result<std::vector<std::uint8_t>> request(std::span<const std::uint8_t> body);
  Result<std::vector<Identity>> list_identities();

 private:
  explicit AgentConnection(AgentHandle fd) : fd_(fd) {}
  AgentHandle fd_ = kNoAgentHandle;
};

}  // namespace pelk::agent

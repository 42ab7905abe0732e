/*
 * Exchanges length-prefixed messages with an SSH agent over a blocking handle. A request is
 * framed, written in full, and followed by reading one answer. Failures of the socket layer come
 * back as Io errors that start with "ssh-agent: ".
 */
#include "engine/ssh/agent_client.h"

#include <fmt/format.h>

namespace pelk::agent {
namespace {

Result<void> read_exact(AgentHandle fd, std::uint8_t* out, std::size_t size, std::chrono::milliseconds wait,
                        AgentHandle stop_fd) {
  auto read = agent_read_exact(fd, out, size, wait, stop_fd);
  if (!read) return fail(ErrorCode::Io, fmt::format("ssh-agent: {}", read.error().message));
  return {};
}

}  // namespace

std::optional<std::string> agent_socket_path(const std::optional<std::string>& configured) {
  if (configured) {
    if (configured->empty()) return std::nullopt;
    return *configured;
  }
  return default_agent_path();
}

Result<std::vector<std::uint8_t>> read_message(AgentHandle fd, std::chrono::milliseconds wait, AgentHandle stop_fd) {
  std::uint8_t head[4];
  if (auto r = read_exact(fd, head, 4, wait, stop_fd); !r) return fail(r.error());
  // Big-endian length: bytes 0, 0, 1, 2 give 258. Widening before the shift keeps a high first
  // byte from overflowing int.
  std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                       (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Checked before the buffer is allocated. Refusing zero also guarantees a type byte, which
  // AgentFilter reads as body[0] without a check.
  if (size == 0 || size > kMaxMessage) return fail(ErrorCode::Io, "ssh-agent: a message of a bad size");
  std::vector<std::uint8_t> body(size);
  if (auto r = read_exact(fd, body.data(), size, wait, stop_fd); !r) return fail(r.error());
  return body;
}

Result<void> write_all(AgentHandle fd, std::span<const std::uint8_t> bytes) {
  auto written = agent_write_all(fd, bytes, kAgentAnswerWait);
  if (!written) return fail(ErrorCode::Io, fmt::format("ssh-agent: {}", written.error().message));
  return {};
}

Result<AgentConnection> AgentConnection::connect(const std::string& path) {
  auto fd = connect_agent(path);
  if (!fd) return fail(ErrorCode::Io, fmt::format("ssh-agent: {}", fd.error().message));
  return AgentConnection(*fd);
}

AgentConnection& AgentConnection::operator=(AgentConnection&& other) noexcept {
  // Without this test, self-assignment would close the handle and lose it.
  if (this != &other) {
    close_agent_handle(fd_);
    fd_ = other.fd_;
    // Keeps the other object's destructor from closing the handle taken over here.
    other.fd_ = kNoAgentHandle;
  }
  return *this;
}

AgentConnection::~AgentConnection() { close_agent_handle(fd_); }

Result<std::vector<std::uint8_t>> AgentConnection::request(std::span<const std::uint8_t> body) {
  if (auto sent = write_all(fd_, frame(body)); !sent) return fail(sent.error());
  // Waits up to 30 s for the length and again for the body, with no stop handle to cut it short.
  return read_message(fd_, kAgentAnswerWait);
}

Result<std::vector<Identity>> AgentConnection::list_identities() {
  const std::uint8_t ask[] = {kRequestIdentities};
  auto answer = request(ask);
  if (!answer) return fail(answer.error());
  return parse_identities_answer(*answer);
}

}  // namespace pelk::agent

#include "platform/agent_socket.h"

#include <utility>

#include "platform/not_yet.h"

namespace pelk {

Result<AgentHandle> connect_agent(const std::string&) { return fail(not_available_yet("the SSH agent connection")); }

void close_agent_handle(AgentHandle) {}

Result<void> agent_read_exact(AgentHandle, std::uint8_t*, std::size_t, std::chrono::milliseconds, AgentHandle) {
  return fail(not_available_yet("the SSH agent connection"));
}

Result<void> agent_write_all(AgentHandle, std::span<const std::uint8_t>, std::chrono::milliseconds) {
  return fail(not_available_yet("the SSH agent connection"));
}

Result<AgentListener> AgentListener::open() { return fail(not_available_yet("the stand-in SSH agent")); }

AgentListener::~AgentListener() = default;

std::optional<AgentHandle> AgentListener::accept_own_user() { return std::nullopt; }

void AgentListener::stop() {}

}  // namespace pelk

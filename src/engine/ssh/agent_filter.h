// A stand-in agent that libssh talks to during the agent step, so that each attempt offers
// exactly one identity (libssh's own agent login would offer every key the agent holds, and
// servers drop a client after a handful). It answers the identity list with the identity being
// offered, passes signing requests for that key on to the real agent, and refuses the rest.
// It listens on a socket in a private folder of its own and serves from a thread of its own,
// because libssh waits for its answers with blocking reads on the connection's owner strand.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "engine/ssh/agent_client.h"

namespace pelk::agent {

class AgentFilter {
 public:
  // Takes over the connection to the real agent. IO when the socket cannot be made.
  static Result<std::unique_ptr<AgentFilter>> start(AgentConnection real);
  ~AgentFilter();
  AgentFilter(const AgentFilter&) = delete;
  AgentFilter& operator=(const AgentFilter&) = delete;

  // Where libssh connects (SSH_OPTIONS_IDENTITY_AGENT).
  const std::string& socket_path() const;
  // The identity the next identity list holds (none: an empty list).
  void offer(std::optional<Identity> identity);

  struct State;

 private:
  explicit AgentFilter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pelk::agent

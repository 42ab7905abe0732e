// The agent step of a login: the identities of the local SSH agent, offered one at a time in
// the agent's order, at most six (servers drop a client after a handful of failures), a
// certificate as the plain key it certifies. Nothing here is an error of the login: every
// failure hands the turn to the next method.
#pragma once

#include <asio/awaitable.hpp>

#include "engine/ssh/auth_trail.h"
#include "engine/ssh/connection.h"

namespace pelk {

inline constexpr std::size_t kAgentOfferLimit = 6;

// True when one of the agent's keys logged the user in. Appends "publickey(agent)" to `tried`
// before each offer, a note when the agent holds more keys than are offered, and the server's
// list after each refusal.
asio::awaitable<bool> authenticate_with_agent(ssh::Connection& conn, AuthTrail& trail, const AuthContext& ctx);

}  // namespace pelk

/*
 * Tries the local agent's keys against the server through an AgentFilter, offering one key per
 * attempt. open_agent does the blocking setup, and the coroutine then walks the identities until
 * one succeeds, the limit is reached or the server closes public-key login.
 */
#include "engine/ssh/auth_agent.h"

#include <fmt/format.h>

#include "engine/ssh/agent_client.h"
#include "engine/ssh/agent_filter.h"

namespace pelk {
namespace {

struct Opened {
  std::unique_ptr<agent::AgentFilter> filter;
  std::vector<agent::Identity> identities;
};

// Connects to the agent, lists its keys and starts the stand-in; none when any of it fails.
std::optional<Opened> open_agent(const std::optional<std::string>& configured) {
  auto path = agent::agent_socket_path(configured);
  if (!path) return std::nullopt;
  auto real = agent::AgentConnection::connect(*path);
  if (!real) return std::nullopt;
  auto identities = real->list_identities();
  if (!identities || identities->empty()) return std::nullopt;
  // The listing has to come first, since the connection is moved into the filter here.
  auto filter = agent::AgentFilter::start(std::move(*real));
  if (!filter) return std::nullopt;
  return Opened{std::move(*filter), std::move(*identities)};
}

}  // namespace

asio::awaitable<bool> authenticate_with_agent(ssh::Connection& conn, AuthTrail& trail, const AuthContext& ctx) {
  auto opened = co_await run_blocking(ctx.blocking, [&] { return open_agent(ctx.agent_socket); });
  if (!opened) co_return false;
  const auto& identities = opened->identities;
  if (identities.size() > kAgentOfferLimit) {
    trail.notes.push_back(fmt::format(
        "ssh-agent holds {} keys, only the first {} were offered (servers disconnect after too many); configure "
        "the right one with `--key`",
        identities.size(), kAgentOfferLimit));
  }
  const std::size_t offers = std::min(identities.size(), kAgentOfferLimit);
  for (std::size_t i = 0; i < offers; ++i) {
    auto key = agent::offered_key(identities[i]);
    // A skipped identity still uses up one of the limited places, because `offers` counts
    // positions in the agent's list.
    if (!key) continue;  // a certificate that does not decode cannot be offered
    // The filter must hold this key before auth_agent is pointed at its socket.
    opened->filter->offer(std::move(*key));
    trail.tried.push_back("publickey(agent)");
    auto answer = co_await conn.auth_agent(opened->filter->socket_path());
    if (!answer) co_return false;
    if (*answer == ssh::AuthStatus::Success) co_return true;
    // Records the refusal first, so that is_open judges by the server's latest list.
    trail.refused(co_await conn.auth_methods());
    if (!trail.is_open(AuthMethodKind::PublicKey)) co_return false;
  }
  co_return false;
}

}  // namespace pelk

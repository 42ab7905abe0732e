// Session channels on pooled connections. Servers limit the channels of one connection (sshd's
// MaxSessions) and many requests share a host's pooled connection, so a refusal is expected
// under load: the opener then moves on to further connections to the same host, made on
// demand, up to a chain of 8, and past that reports the host as busy.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/channel.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk {

inline constexpr std::uint64_t kMaxChainedConnections = 8;

// One session channel on `conn` or on a connection of its chain, ready for the caller's
// requests (pty, exec, shell, subsystem). Errors: CONNECT "open channel on '{alias}': {text}"
// when a connection without a reconnect thunk refuses or the end of a full chain is dead;
// BUSY when every connection of a full chain refuses; a chained connect's own error unchanged.
asio::awaitable<Result<ssh::Channel>> open_session_channel(PooledConnectionPtr conn);

}  // namespace pelk

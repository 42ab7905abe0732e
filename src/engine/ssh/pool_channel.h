// Session channels on pooled connections. Servers limit the channels of one connection (sshd's
// MaxSessions) and many requests share a host's pooled connection, so a refusal is expected
// under load: the opener then moves on to further connections to the same host, made on
// demand, up to a chain of 8, and past that reports the host as busy.
//
// Opening a channel is bounded: a connection whose server stopped answering (a stopped process,
// a proxy that no longer forwards) would otherwise hold every call until the keepalives give up,
// minutes later. A call waits for the server's answer until its own limit, or kChannelOpenLimit
// when it has none; a server that sent nothing at all in that time has its connection retired:
// the pool's next acquire connects anew, while the sessions, forwards and copies that hold the
// retired one keep it (the server may only be paused) until they end or the keepalives give up.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/async/wait_room.h"
#include "core/error.h"
#include "engine/ssh/channel.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk {

inline constexpr std::uint64_t kMaxChainedConnections = 8;

// How long a channel open waits for the server when the call has no limit of its own.
// PELK_CHANNEL_OPEN_SECS (whole seconds above 0) sets another.
inline constexpr std::chrono::seconds kChannelOpenLimit{15};
// The least a channel open waits, however little of the call's limit is left: a server on a busy
// machine may take a moment to answer, and a connection that other requests use is dropped only
// after a silence this long at least.
inline constexpr std::chrono::seconds kChannelOpenFloor{2};

// The fixed limit in force: kChannelOpenLimit unless PELK_CHANNEL_OPEN_SECS says otherwise.
std::chrono::milliseconds channel_open_limit();

// How long one channel open may wait: what is left until `call_deadline`, or the fixed limit when
// there is none, never more than the fixed limit nor less than kChannelOpenFloor.
std::chrono::milliseconds channel_open_wait(async::Deadline call_deadline, async::Clock::time_point now,
                                            std::chrono::milliseconds limit);

// One session channel on `conn` or on a connection of its chain, ready for the caller's
// requests (pty, exec, shell, subsystem). `call_deadline` is when the calling request's own limit
// ends, if it has one. Errors: CONNECT "open channel on '{alias}': {text}" when a connection
// without a reconnect thunk refuses or the end of a full chain is dead; BUSY when every connection
// of a full chain refuses; a chained connect's own error unchanged; TIMEOUT "host {alias} did not
// answer opening a channel within {n}s" when the wait ran out (the connection is retired when its
// server sent nothing meanwhile), or "host {alias} stopped answering: ..." when the keepalives
// ended the connection under this one. A retired `conn` is still tried: its holder chose it.
asio::awaitable<Result<ssh::Channel>> open_session_channel(PooledConnectionPtr conn,
                                                           async::Deadline call_deadline = std::nullopt);

}  // namespace pelk

// Where a command gets its session channels: a connection used as it is, or a pooled connection
// through the pool's opener. Exec, file operations, probes, jobs and copies take a ChannelSource and
// run the same on either.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/async/wait_room.h"
#include "core/error.h"
#include "engine/ssh/channel.h"
#include "engine/ssh/pooled_connection.h"

namespace pelk {

namespace ssh {
class Connection;
}

// What exec needs of a connection: a new session channel, and whether the SSH connection has ended
// (a lost connection and a refused request both come back as errors; the state tells them apart).
// The pool gives one for its pooled connections (with its chain of connections behind `open`).
struct ChannelSource {
  std::function<asio::awaitable<Result<ssh::Channel>>()> open;
  std::function<bool()> closed;
};

// A connection used as it is: a channel that cannot be opened is CONNECT "open channel: {}".
ChannelSource channel_source(std::shared_ptr<ssh::Connection> connection);

// A pooled connection: channels through the pool's opener (open_session_channel, with its chain).
// The first open, the call's own channel, waits for the server only for what is left until
// `call_deadline` (the calling request's own limit); later ones (the kill after a time-out) clean up
// after a call whose limit is spent and take the opener's fixed limit, as every open does without one.
ChannelSource channel_source(PooledConnectionPtr connection, async::Deadline call_deadline = std::nullopt);

}  // namespace pelk

// Where a command gets its session channels: a connection used as it is, or a pooled connection
// through the pool's opener. Exec, file operations, probes, jobs and copies take a ChannelSource and
// run the same on either.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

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
ChannelSource channel_source(PooledConnectionPtr connection);

}  // namespace pelk

// Remote (-R) forwards: the host's server listens and sends each connection back over the SSH
// connection, which carries it to the target on this machine (forwarded_channels.h). A listener
// lives only as long as its connection, so a watch task notices a closed one and registers the
// listener again on a new connection, backing off from 1 to 30 seconds between failed tries.
// stop_forward stops forwards of every kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/forward_records.h"
#include "engine/forward/forward_table.h"

namespace pelk {

class ConnectionPool;

// How often the watch task looks at its connection, and its back-off after failed tries.
struct RemoteWatchTiming {
  std::chrono::milliseconds check{2000};
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
};

// Asks the server for the listener and routes it on the connection; answers the effective port.
// A refusal is REMOTE "server refused remote forward: {why}" with a hint; the connection's own
// refusal of port 0 (which libssh cannot report back safely) passes on unchanged.
asio::awaitable<Result<std::uint16_t>> request_remote_forward(const PooledConnection& connection,
                                                              const ForwardSpec& spec);

// The remote step of add_forward: registers the listener on the host's pooled connection, fills
// the slot and the `registered` flag, and starts the watch task on `io`; may set the spec's port.
asio::awaitable<Result<std::shared_ptr<ForwardTask>>> start_remote_forward(
    ForwardSpec& spec, std::shared_ptr<ConnectionPool> pool, std::string host, std::shared_ptr<ForwardStats> stats,
    std::shared_ptr<ListenerSlot> slot, asio::any_io_executor io, RemoteWatchTiming timing = {});

// Removes the forward, stops its task (running clients finish by themselves) and, for a remote
// forward, removes its route and cancels the listener on the server (the answer is ignored).
// Answers the record as registered; NOT_FOUND "no forward '{id}'" for an unknown id.
asio::awaitable<Result<ForwardInfo>> stop_forward(std::shared_ptr<ForwardTable> table, std::string id);

}  // namespace pelk

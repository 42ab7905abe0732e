// How the engine's connection pool opens a connection: the whole connect of a saved or ad-hoc host
// (transport over the pool's hop, handshake with the host-key check, login) made into a pooled
// connection record.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "engine/engine.h"  // RequestContext
#include "engine/ssh/connect.h"
#include "engine/ssh/pool.h"

namespace pelk {

// Connections run on the plain io_context executor behind whatever executor the connect is called
// from (a strand included): a connection's owner must never live on a request's strand.
PoolConnector engine_pool_connector(std::shared_ptr<const RequestContext> ctx);

// What a connect needs of the request context; connections run on `io` (a plain io executor).
ConnectContext engine_connect_context(const RequestContext& ctx, asio::any_io_executor io);

// The hop a connection of one's own runs over: each jump host is the pool's connection of it
// (host trust and key deployment connect outside the pool this way).
JumpConnector pool_jump_connector(std::shared_ptr<ConnectionPool> pool);

// The io_context's own executor under `executor` (strands unwrapped); `executor` itself when it
// does not run on an io_context.
asio::any_io_executor plain_io_executor(const asio::any_io_executor& executor);

}  // namespace pelk

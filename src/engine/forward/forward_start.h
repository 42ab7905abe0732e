// Starting forwards. A local or dynamic forward binds its listener on this machine (where the
// spec says: 127.0.0.1 unless another address was asked for) and runs an accept loop; each
// client gets a task of its own that opens a direct-tcpip channel through the host's pooled
// connection (a dynamic client after its SOCKS handshake) and pumps bytes both ways. A remote
// forward is started by remote_forward.h.
//
// Usage:
//
//   auto spec = parse_forward_spec(ForwardKind::Local, "8080:db:5432");
//   auto info = co_await add_forward(*spec, engine->forwards, engine->pool, "web");
//   ... list_forwards(*engine->forwards), stop_forward(engine->forwards, info->id)
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/forward_records.h"
#include "engine/forward/forward_table.h"

namespace pelk {

class ConnectionPool;

// Registers the forward and answers its record (with the effective bind port), or an Error with
// nothing registered and nothing left running: IO "bind {addr}:{port}: {why}" when no address
// binds, the pool's error when the host cannot be reached, or the remote start's error.
asio::awaitable<Result<ForwardInfo>> add_forward(ForwardSpec spec, std::shared_ptr<ForwardTable> table,
                                                 std::shared_ptr<ConnectionPool> pool, std::string host);

}  // namespace pelk

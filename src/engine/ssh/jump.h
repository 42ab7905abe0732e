// Jump hosts: the stream a connection runs over when it does not use its own TCP socket (a
// direct-tcpip channel through the hop next to it, or the host's ProxyCommand), and the road
// through a jump list: the last entry is the hop next to the target, reached through the
// entries before it, each hop a connection of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/connect.h"
#include "engine/ssh/transport.h"
#include "store/host.h"

namespace pelk {

// With a hop: a direct-tcpip channel to the host's address (as saved: the jump host resolves
// it) and port, from 127.0.0.1 port 0; CONNECT "jump via '{hop}' to {host}:{port} failed: {}"
// when it is refused. Else the host's ProxyCommand (its errors unchanged). Else no stream
// (nullptr): connect by TCP.
asio::awaitable<Result<std::unique_ptr<ssh::Transport>>> open_indirect_stream(const Host& host,
                                                                             const std::optional<JumpHop>& hop,
                                                                             asio::any_io_executor ex);

// The hop next to a host and the jump list that hop is reached through (none: its own).
struct JumpPlan {
  std::string hop;
  std::optional<std::string> via;
};
// None when the host's jump list is absent or holds only commas and blanks.
std::optional<JumpPlan> plan_jump(const Host& host);

// USAGE "jump host cycle: a -> b -> a" when `name` is already on the way.
std::optional<Error> jump_cycle_error(const std::vector<std::string>& chain, std::string_view name);

// A hop's failure as the target reports it: "jump host '{hop}': {message}", unless the message
// already names a jump host (the innermost failing hop is named once).
Error jump_hop_error(std::string_view hop, Error error);

// The hop of `host` connected here without a pool: each hop found by name (ctx.find_host),
// connected over its own hops, cycles refused. `chain` holds the names on the way so far.
asio::awaitable<Result<std::optional<JumpHop>>> connect_jump_chain(const Host& host, const ConnectContext& ctx,
                                                                   std::vector<std::string> chain);

}  // namespace pelk

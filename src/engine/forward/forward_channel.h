// One direct-tcpip channel for one client of a local or dynamic forward, through the host's
// pooled connection (a new one after a drop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"
#include "engine/ssh/channel.h"

namespace pelk {

class ConnectionPool;

// The client's address as the channel request names it: dotted IPv4, or IPv6 without brackets.
std::string originator_text(const asio::ip::tcp::endpoint& client);
// The client for messages: "1.2.3.4:5", or "[::1]:5".
std::string peer_text(const asio::ip::tcp::endpoint& client);

// The pool's error unchanged, or REMOTE "{host} could not connect to {target}:{port}: {why}".
asio::awaitable<Result<ssh::Channel>> open_forward_channel(std::shared_ptr<ConnectionPool> pool, std::string host,
                                                           std::string target_host, std::uint16_t target_port,
                                                           asio::ip::tcp::endpoint client);

}  // namespace pelk

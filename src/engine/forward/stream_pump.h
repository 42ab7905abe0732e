// Copies bytes both ways between a TCP stream on this machine and an SSH channel, for every kind
// of forward. Each direction has its own 8 KiB buffer; the end of one direction's stream shuts
// the writing side of the other end (end-of-file on the channel, a send shutdown on the socket)
// while the other direction goes on. The first failure on either side ends both.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "engine/ssh/channel.h"

namespace pelk {

inline constexpr std::size_t kPumpBuffer = 8192;

// Runs until both directions have ended or one failed; closes neither. Call it on a strand
// that owns `socket`: both directions use the socket.
asio::awaitable<void> pump(asio::ip::tcp::socket& socket, ssh::Channel channel);

// pump, then closes the socket and the channel: the end of one forwarded connection.
asio::awaitable<void> pump_and_close(asio::ip::tcp::socket& socket, ssh::Channel channel);

}  // namespace pelk

// The SOCKS side of a dynamic forward: SOCKS5 without authentication and, on the same port,
// SOCKS4 and 4a, CONNECT only. Every field is read with exactly its own length (names at most
// 255 bytes, NUL-terminated strings at most 256), so data the client sends right after its
// request stays in the stream for the destination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"

namespace pelk {

class ConnectionPool;
struct ForwardStats;

struct SocksRequest {
  int version = 5;  // 4 covers 4a
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const SocksRequest&) const = default;
};

// Reads the client's greeting and request, answering the method choice and any refusal itself.
// A failure's message is what the forward records; nothing more has been sent.
asio::awaitable<Result<SocksRequest>> socks_handshake(asio::ip::tcp::socket& socket, std::string peer);

// The reply after the channel attempt: success or refusal in the request's version.
std::string socks_reply(int version, bool granted);

// A dynamic forward's client, from the handshake to the end of its pump; each failure is
// recorded once in `stats`.
asio::awaitable<void> serve_socks_client(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint client, std::string host,
                                         std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ForwardStats> stats);

}  // namespace pelk

/*
 * Opens the SSH side of one forwarded client connection: it takes the host's connection from the
 * pool, then asks it for a channel to the target. A pool error passes through as it is, while a
 * refused channel is reworded to name both the host and the target.
 */
#include "engine/forward/forward_channel.h"

#include <fmt/format.h>

#include "core/protocol/forward_records.h"
#include "engine/ssh/connection.h"
#include "engine/ssh/pool.h"
#include "engine/ssh/ssh_prefix.h"

namespace pelk {

std::string originator_text(const asio::ip::tcp::endpoint& client) { return client.address().to_string(); }

std::string peer_text(const asio::ip::tcp::endpoint& client) {
  return address_and_port(client.address().to_string(), client.port());
}

asio::awaitable<Result<ssh::Channel>> open_forward_channel(std::shared_ptr<ConnectionPool> pool, std::string host,
                                                           std::string target_host, std::uint16_t target_port,
                                                           asio::ip::tcp::endpoint client) {
  auto acquiring = pool->acquire(host);
  auto conn = co_await std::move(acquiring);
  if (!conn) co_return fail(conn.error());
  // A named local, so the text stays in the coroutine frame while the open is awaited.
  std::string originator = originator_text(client);
  auto opening = (*conn)->handle->open_direct_tcpip(target_host, target_port, originator, client.port());
  auto channel = co_await std::move(opening);
  if (!channel) {
    // `why` may point into the channel's error, so it is used while `channel` is still alive.
    const std::string_view why = without_ssh_prefix(channel.error().message);
    co_return fail(ErrorCode::Remote, fmt::format("{} could not connect to {}: {}", host, address_and_port(target_host, target_port), why));
  }
  co_return std::move(*channel);
}

}  // namespace pelk

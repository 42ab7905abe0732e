/*
 * Reduces one timed TCP connect to yes or no; the wait counts from when the coroutine starts
 * running.
 */
#include "engine/ssh/connect_probe.h"

#include "engine/ssh/transport.h"

namespace pelk {

asio::awaitable<bool> probe_local_tun(std::uint16_t port, std::string address, std::chrono::milliseconds wait) {
  auto connected = co_await ssh::tcp_connect(std::move(address), port, async::Clock::now() + wait);
  if (!connected) co_return false;
  (*connected)->close();
  co_return true;
}

}  // namespace pelk

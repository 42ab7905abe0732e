/*
 * Suspends the calling coroutine on a timer of its own executor.
 */
#include "core/async/sleep.h"

#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace pelk::async {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  std::error_code ec;
  // The error goes into ec instead of being thrown, so a cancelled timer wait returns here
  // normally.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace pelk::async

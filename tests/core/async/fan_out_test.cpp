// The bounded fan-out: results by position whatever order the tasks end in, never more than the
// limit running at once, and every position run once.
#include "core/async/fan_out.h"

#include <atomic>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.h"

namespace pelk::async {
namespace {

using namespace std::chrono_literals;

struct Gauge {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
};

// Later positions end sooner, so the finishing order is the reverse of the starting order.
asio::awaitable<std::size_t> task(std::size_t position, std::size_t count, std::shared_ptr<Gauge> gauge) {
  int now = ++gauge->running;
  ++gauge->started;
  for (int seen = gauge->most.load(); now > seen && !gauge->most.compare_exchange_weak(seen, now);) {
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::milliseconds(2 * (count - position)));
  co_await timer.async_wait(asio::use_awaitable);
  --gauge->running;
  co_return position * 10;
}

TEST(BoundedFanOut, ResultsByPositionWithinTheLimit) {
  struct Case {
    std::size_t count, limit;
    int most;  // the most that may run at once
  };
  for (const Case& c : {Case{9, 8, 8}, Case{5, 1, 1}, Case{3, 8, 3}, Case{4, 0, 1}, Case{0, 8, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " at most " + std::to_string(c.limit));
    auto gauge = std::make_shared<Gauge>();
    auto out = test::run_io<std::vector<std::size_t>>([&](asio::io_context&) -> asio::awaitable<std::vector<std::size_t>> {
      auto all = bounded_fan_out<std::size_t>(c.count, c.limit,
                                              [&](std::size_t position) { return task(position, c.count, gauge); });
      co_return co_await std::move(all);
    });
    ASSERT_EQ(out.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(out[i], i * 10);
    EXPECT_LE(gauge->most.load(), c.most);
    EXPECT_EQ(gauge->started.load(), static_cast<int>(c.count));
  }
}

}  // namespace
}  // namespace pelk::async

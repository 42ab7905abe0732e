/*
 * Checks how waiters learn of a change, first with a bare notifier and then with a watched value.
 * A waiter passes the generation it last saw, and the wait ends once the current generation
 * differs. `Watched` waits for a condition on its value instead, and both accept a deadline.
 */
#include "core/async/notifier.h"

#include <asio/detached.hpp>

#include "core/async/watched.h"
#include "support/async_run.h"

namespace pelk::async {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::sleep_for;
using Ex = asio::any_io_executor;

TEST(Notifier, WakesEveryWaiterAndNeverLosesANotificationBeforeTheWait) {
  run_async<bool>([](Ex ex) -> asio::awaitable<bool> {
    Notifier n;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        Notified r = co_await n.wait(n.generation());
        EXPECT_TRUE(r);
        ++woken;
      }, asio::detached);
    }
    co_await sleep_for(5ms);
    // Taken before notify_all(), so the wait on `seen` further down asks about a notification that
    // has already happened.
    std::uint64_t seen = n.generation();
    n.notify_all();
    while (woken < 3) co_await sleep_for(1ms);
    // Notified between the look and the wait: the wait returns at once.
    Notified late = co_await n.wait(seen, Clock::now() + test::kHangLimit);
    EXPECT_TRUE(late);
    // One notify_all() moves the generation on by one, however many waiters it wakes.
    EXPECT_EQ(late.generation, seen + 1);
    Notified none = co_await n.wait(n.generation(), Clock::now() + 10ms);
    EXPECT_EQ(none.status, WaitStatus::TimedOut);
    co_return true;
  });
}

TEST(Watched, WaitUntilSeesTheValueChangeOrTimesOut) {
  run_async<bool>([](Ex ex) -> asio::awaitable<bool> {
    Watched<bool> cancel(false);
    // Nobody sets the value yet, so the deadline ends this wait, and the result still carries the
    // current value, false.
    Watch<bool> early = co_await cancel.wait_until([](bool v) { return v; }, Clock::now() + 10ms);
    EXPECT_EQ(early.status, WaitStatus::TimedOut);
    EXPECT_FALSE(early.value);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      cancel.set(true);
    }, asio::detached);
    Watch<bool> seen = co_await cancel.wait_until([](bool v) { return v; });
    EXPECT_TRUE(seen);
    EXPECT_TRUE(seen.value);
    // The value is already true and no further set() follows, so the condition has to be tested
    // before waiting.
    Watch<bool> again = co_await cancel.wait_until([](bool v) { return v; });
    EXPECT_TRUE(again);
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::async

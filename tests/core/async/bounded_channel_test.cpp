/*
 * Exercises the bounded channel through coroutines that share one channel on a test executor.
 * Senders run as detached coroutines while the test body receives, so a full channel suspends a
 * sender without stopping the body. Closing ends both sides: receivers drain what is buffered
 * before they see `Closed`, and a waiting sender gets its item back.
 */
#include "core/async/bounded_channel.h"

#include <asio/detached.hpp>

#include "support/async_run.h"

namespace pelk::async {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::sleep_for;
using Ex = asio::any_io_executor;

TEST(BoundedChannel, KeepsOrderAndMakesSendersWaitWhileFull) {
  auto got = run_async<std::vector<int>>([](Ex ex) -> asio::awaitable<std::vector<int>> {
    BoundedChannel<int> ch(2);
    int sent = 0;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 6; ++i) {
        auto r = co_await ch.send(i);
        EXPECT_TRUE(r);
        ++sent;
      }
      ch.close();
    }, asio::detached);
    // Two go in; the third send waits while the channel is full.
    EXPECT_TRUE(co_await test::eventually([&] { return sent >= 2; }));
    // Gives the third send a chance to go through wrongly; without this pause the count could be 2
    // only because the sender had not run again.
    co_await test::settle();
    EXPECT_EQ(sent, 2);
    std::vector<int> got;
    for (;;) {
      auto r = co_await ch.receive();
      if (!r) {
        EXPECT_EQ(r.status, WaitStatus::Closed);
        break;
      }
      got.push_back(*r.item);
    }
    co_return got;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BoundedChannel, ASenderThatGivesUpGetsItsItemBack) {
  run_async<bool>([](Ex ex) -> asio::awaitable<bool> {
    BoundedChannel<std::string> ch(1);
    std::string first = "first";
    EXPECT_TRUE(ch.try_send(first));
    // "first" fills the only slot and nobody receives, so this send can end only by its deadline.
    auto late = co_await ch.send("second", Clock::now() + 10ms);
    EXPECT_EQ(late.status, WaitStatus::TimedOut);
    EXPECT_EQ(late.item, "second");
    // Closing hands waiting senders their items back but still lets receivers drain.
    std::optional<std::string> returned;
    // The coroutine refers to `ch` and `returned` in the body's frame, so the body must not end
    // before `returned` is set.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await ch.send("third");
      EXPECT_EQ(r.status, WaitStatus::Closed);
      returned = r.item;
    }, asio::detached);
    co_await sleep_for(5ms);
    ch.close();
    auto a = co_await ch.receive();
    EXPECT_EQ(a.item, "first");
    auto b = co_await ch.receive(Clock::now() + test::kHangLimit);
    EXPECT_EQ(b.status, WaitStatus::Closed);
    while (!returned) co_await sleep_for(1ms);
    EXPECT_EQ(returned, "third");
    std::string more = "more";
    EXPECT_FALSE(ch.try_send(more));
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::async

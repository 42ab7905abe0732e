/*
 * Checks sharing, exclusion and fairness of the reader-writer lock. Guards come at once from the
 * try calls or through an awaited acquisition, and releasing them lets the queue move. The
 * fairness part queues coroutines behind a held read lock and records the order in which they get
 * in.
 */
#include "core/async/rw_lock.h"

#include <asio/detached.hpp>

#include "support/async_run.h"

namespace pelk::async {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::settle;
using test::sleep_for;
using Ex = asio::any_io_executor;

TEST(RwLock, ReadersShareAndAWriterExcludesEveryone) {
  run_async<bool>([](Ex) -> asio::awaitable<bool> {
    RwLock lock;
    RwGuard r1 = lock.try_lock_shared();
    RwGuard r2 = lock.try_lock_shared();
    EXPECT_TRUE(r1 && r2);
    EXPECT_FALSE(lock.try_lock());
    // Both readers still hold the lock, so the writer can only time out. The later try_lock() then
    // also shows that the abandoned wait no longer blocks anyone.
    RwAcquisition w = co_await lock.lock(Clock::now() + 10ms);
    EXPECT_EQ(w.status, WaitStatus::TimedOut);
    r1.unlock();
    r2.unlock();
    RwGuard w2 = lock.try_lock();
    EXPECT_TRUE(w2);
    EXPECT_TRUE(w2.exclusive());
    EXPECT_FALSE(lock.try_lock_shared());
    co_return true;
  });
}

TEST(RwLock, AWaitingWriterIsNotStarvedByLaterReaders) {
  auto order = run_async<std::vector<std::string>>([](Ex ex) -> asio::awaitable<std::vector<std::string>> {
    RwLock lock;
    std::vector<std::string> order;
    int finished = 0;
    RwGuard first = lock.try_lock_shared();
    auto spawn = [&](std::string name, bool writer) {
      // `name` and `writer` are copied because the coroutine outlives this call's parameters; the
      // lock, the list and the counter are shared by reference.
      asio::co_spawn(ex, [&, name, writer]() -> asio::awaitable<void> {
        RwAcquisition a;
        if (writer) a = co_await lock.lock();
        else a = co_await lock.lock_shared();
        EXPECT_TRUE(a);
        order.push_back(name);
        co_await settle();
        a.guard.unlock();
        ++finished;
      }, asio::detached);
    };
    spawn("writer", true);
    co_await settle();
    // A reader could share with `first`, but the writer came before it.
    EXPECT_FALSE(lock.try_lock_shared());
    spawn("reader-a", false);
    // Letting each coroutine run up to its wait before the next is spawned fixes the queue as
    // writer, reader-a, reader-b.
    co_await settle();
    spawn("reader-b", false);
    co_await settle();
    // `first` is still held, so the writer waits for it and both readers wait behind the writer.
    EXPECT_TRUE(order.empty());
    first.unlock();
    while (finished < 3) co_await settle();
    co_return order;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader-a", "reader-b"}));
}

}  // namespace
}  // namespace pelk::async

/*
 * Checks the semaphore's queue and its permit accounting, then the deadline of the mutex. Waiters
 * are detached coroutines parked one after another with settle(), so their arrival order is known
 * before a permit is released. Waiters that time out, are cancelled or are destroyed after being
 * granted must leave the count as if they had never asked.
 */
#include "core/async/semaphore.h"

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/async/mutex.h"
#include "support/async_run.h"

namespace pelk::async {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::settle;
using test::sleep_for;
using Ex = asio::any_io_executor;

TEST(Semaphore, ServesWaitersInArrivalOrder) {
  auto order = run_async<std::vector<int>>([](Ex ex) -> asio::awaitable<std::vector<int>> {
    Semaphore sem(1);
    std::vector<int> order;
    Permit held = sem.try_acquire();
    EXPECT_TRUE(held);
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        Acquisition a = co_await sem.acquire();
        EXPECT_TRUE(a);
        // Released before the number is recorded. If release() ran the next waiter on the spot,
        // the numbers would come out as 4, 3, 2, 1, 0; the expected order needs the resumption to
        // be queued.
        a.permit.release();
        order.push_back(i);
      }, asio::detached);
      co_await settle();  // fixes the arrival order
    }
    held.release();
    while (order.size() < 5) co_await settle();
    co_return order;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Semaphore, NewcomersNeverOvertakeAWaiter) {
  run_async<bool>([](Ex ex) -> asio::awaitable<bool> {
    Semaphore sem(2);
    Permit one = sem.try_acquire();
    bool big_done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // One of the two permits is held, so this request for both has to wait even though one is
      // free.
      Acquisition a = co_await sem.acquire(2);
      EXPECT_EQ(a.permit.count(), 2u);
      a.permit.release();
      big_done = true;
    }, asio::detached);
    co_await settle();
    // One permit is free, but the waiter for two came first.
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_FALSE(sem.try_acquire());
    one.release();
    while (!big_done) co_await settle();
    EXPECT_EQ(sem.available(), 2u);
    co_return true;
  });
}

TEST(Semaphore, TimedOutAndCancelledWaitersHoldNothing) {
  struct Case {
    const char* name;
    bool cancel;  // else time out
  };
  for (Case c : {Case{"timeout", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    run_async<bool>([c](Ex) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      Semaphore sem(1);
      Permit held = sem.try_acquire();
      Acquisition a;
      if (c.cancel) {
        // The sleep wins (index 1) and the operator cancels the acquire, which must then have left
        // the queue.
        auto r = co_await (sem.acquire() || sleep_for(10ms));
        EXPECT_EQ(r.index(), 1u);
        EXPECT_EQ(sem.waiting(), 0u);
      } else {
        a = co_await sem.acquire(1, Clock::now() + 10ms);
        EXPECT_EQ(a.status, WaitStatus::TimedOut);
        EXPECT_FALSE(a.permit);
      }
      held.release();
      // A waiter left behind would have taken the permit on release, and the count would be 0
      // here.
      EXPECT_EQ(sem.available(), 1u);
      Acquisition again = co_await sem.acquire(1, Clock::now() + test::kHangLimit);
      EXPECT_TRUE(again);
      co_return true;
    });
  }
}

TEST(Semaphore, AHeadThatGivesUpLetsTheNextWaiterThrough) {
  run_async<bool>([](Ex ex) -> asio::awaitable<bool> {
    Semaphore sem(3);
    // Two of three permits stay held to the end, so one is free throughout: too few for the
    // request for 3, enough for the later request for 1.
    Permit two = sem.try_acquire(2);
    bool small_done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      Acquisition big = co_await sem.acquire(3, Clock::now() + 20ms);
      EXPECT_EQ(big.status, WaitStatus::TimedOut);
    }, asio::detached);
    co_await settle();
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // Queued behind the request for 3. No permit is released to help it, so it gets through only
      // when that request times out and the queue is looked at again.
      Acquisition small = co_await sem.acquire(1);
      EXPECT_TRUE(small);
      small.permit.release();
      small_done = true;
    }, asio::detached);
    while (!small_done) co_await settle();
    co_return true;
  });
}

TEST(Semaphore, AGrantNobodyResumesReturnsItsPermit) {
  // Declared outside the block because it must outlive the io_context, whose destruction hands the
  // granted permit back to it.
  Semaphore sem(1);
  {
    asio::io_context io;
    Permit held = sem.try_acquire();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Acquisition a = co_await sem.acquire();
      ADD_FAILURE() << "never resumed";
    }, asio::detached);
    io.poll();  // the coroutine parks
    EXPECT_EQ(sem.waiting(), 1u);
    held.release();  // granted: the resumption is queued, but nobody runs it
    // The permit counts as taken from the moment of the grant, not from when the waiter resumes.
    EXPECT_EQ(sem.available(), 0u);
  }
  // Destroying the io_context discarded the queued resumption together with its coroutine, and the
  // permit came back.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Mutex, LockWithADeadlineGivesUpWhileHeld) {
  run_async<bool>([](Ex) -> asio::awaitable<bool> {
    Mutex m;
    MutexGuard g = m.try_lock();
    EXPECT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    Acquisition late = co_await m.lock(Clock::now() + 10ms);
    EXPECT_EQ(late.status, WaitStatus::TimedOut);
    g.release();
    // Also shows that the timed-out lock() did not take the mutex when it was released.
    EXPECT_FALSE(m.locked());
    Acquisition ok = co_await m.lock(Clock::now() + test::kHangLimit);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(m.locked());
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::async

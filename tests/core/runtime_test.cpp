#include "core/runtime.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheIoThreadsAndResumesThere) {
  Runtime runtime(2, 2);
  int code = runtime.block_on([&runtime]() -> asio::awaitable<int> {
    const auto io_thread = std::this_thread::get_id();
    auto work = [] { return std::this_thread::get_id(); };
    auto worker = co_await run_blocking(std::move(work));
    EXPECT_NE(worker, io_thread);
    EXPECT_TRUE(runtime.io().get_executor().running_in_this_thread());
    co_return 7;
  }());
  EXPECT_EQ(code, 7);
}

// One step of a racing branch: it marks itself inside while it works, then waits on a timer that
// is due at once, which puts a cancellation handler in the branch's slot and takes it out again.
asio::awaitable<void> racing_branch(std::atomic<int>& inside, std::atomic<bool>& overlapped, int steps) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int step = 0; step < steps; ++step) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    for (int spin = 0; spin < 2000; ++spin) {
      if (inside.load(std::memory_order_relaxed) > 1) overlapped = true;
    }
    inside.fetch_sub(1);
    co_await asio::post(executor, asio::use_awaitable);
    timer.expires_after(std::chrono::seconds(0));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The branch that ends first cancels the other through its cancellation slot, which Asio does not
// guard: the two must never run at once, however many I/O threads serve the context.
TEST(Runtime, TheBranchesOfARaceInTheMainTaskNeverRunAtOnce) {
  Runtime runtime(Runtime::kIoThreads, 1);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int rounds = runtime.block_on([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    int done = 0;
    for (; done < 500 && !overlapped; ++done) {
      auto short_one = racing_branch(inside, overlapped, 20);
      auto long_one = racing_branch(inside, overlapped, 1000000);
      auto race = std::move(short_one) || std::move(long_one);
      auto first = co_await std::move(race);
      EXPECT_EQ(first.index(), 0u);
    }
    co_return done;
  }());
  EXPECT_FALSE(overlapped) << "after " << rounds << " rounds";
}

TEST(Runtime, WithoutIoThreadsTheWaitingCallerServesTheTasks) {
  Runtime runtime(0, 1);
  const auto caller = std::this_thread::get_id();
  for (int round : {1, 2}) {  // the context serves a second task after the first
    SCOPED_TRACE(round);
    int code = runtime.block_on([&runtime, caller, round]() -> asio::awaitable<int> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      auto work = [] { return std::this_thread::get_id(); };
      auto worker = co_await run_blocking(std::move(work));
      EXPECT_NE(worker, caller);
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_TRUE(runtime.io().get_executor().running_in_this_thread());
      co_return round;
    }());
    EXPECT_EQ(code, round);
  }
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  };
  EXPECT_THROW(runtime.block_on(failing()), std::runtime_error);
}

TEST(Runtime, BlockingWorkOnAGivenPoolRunsThereAndWithoutOneOnTheCaller) {
  Runtime runtime(2, 1);
  asio::thread_pool pool(1);
  const asio::any_io_executor on_pool = pool.get_executor();
  int code = runtime.block_on([&]() -> asio::awaitable<int> {
    for (bool given : {true, false}) {
      const char* what = given ? "on the pool" : "inline";
      const auto caller = std::this_thread::get_id();
      std::thread::id worker;
      auto work = [&] {
        worker = std::this_thread::get_id();
        return pool.get_executor().running_in_this_thread();
      };
      // The executor is a temporary that is gone by the co_await, as a caller's choice often is.
      auto call = run_blocking(given ? std::optional(on_pool) : std::nullopt, std::move(work));
      const bool ran_on_pool = co_await std::move(call);
      EXPECT_EQ(ran_on_pool, given) << what;
      if (!given) {
        EXPECT_EQ(worker, caller);
      }
      EXPECT_TRUE(runtime.io().get_executor().running_in_this_thread()) << what;
    }
    co_return 0;
  }());
  EXPECT_EQ(code, 0);
  pool.join();
}

// Blocking work cannot be stopped halfway, and the caller waits for it whatever happens: a caller
// cancelled while the pool is busy still has its call made and gets its value.
TEST(Runtime, ABlockingCallRunsAndAnswersThoughItsCallerIsCancelled) {
  asio::thread_pool pool(1);
  std::promise<void> go;
  asio::post(pool, [ready = go.get_future()]() mutable { ready.wait(); });
  asio::io_context io;
  const asio::any_io_executor strand = asio::make_strand(io);
  bool ran = false;
  std::optional<int> answer;
  asio::cancellation_signal cancel;
  auto caller = [&]() -> asio::awaitable<int> {
    auto work = [&ran] {
      ran = true;
      return 7;
    };
    auto call = run_blocking_on(pool.get_executor(), std::move(work));
    co_return co_await std::move(call);
  };
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        asio::co_spawn(strand, caller(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int v) {
                         if (!e) answer = v;
                       }));
        // Runs after the caller has handed its call to the pool (a strand keeps the order of what
        // was posted to it).
        co_await asio::post(strand, asio::use_awaitable);
        cancel.emit(asio::cancellation_type::terminal);
        go.set_value();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(answer, 7);
  pool.join();
}

// What the call captures may own things of the caller's context (a connection, a timer); it must
// not be let go on the pool thread after the caller has gone on.
TEST(Runtime, WhatABlockingCallHoldsIsLetGoBeforeItsCallerGoesOn) {
  Runtime runtime(2, 2);
  int still_held = runtime.block_on([]() -> asio::awaitable<int> {
    int held_after = 0;
    for (int round = 0; round < 200; ++round) {
      auto held = std::make_shared<int>(round);
      std::weak_ptr<int> watch = held;
      auto work = [held = std::move(held)] { return *held; };
      auto call = run_blocking(std::move(work));
      const int value = co_await std::move(call);
      EXPECT_EQ(value, round);
      if (!watch.expired()) ++held_after;
    }
    co_return held_after;
  }());
  EXPECT_EQ(still_held, 0);
}

// A context that has run out of work is destroyed at once (as a test's is): the pool side of a
// hop that handed its value back must have let go of every copy of the caller's executor by then,
// its own and those the call captured. The sanitized build sees a late one as a use after free.
TEST(Runtime, AContextThatRanOutOfWorkOutlivesThePoolSideOfItsLastHop) {
  asio::thread_pool pool(2);
  const asio::any_io_executor on_pool = pool.get_executor();
  int finished = 0;
  for (int round = 0; round < 300; ++round) {
    asio::io_context io;
    const asio::any_io_executor strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&on_pool, &finished, strand]() -> asio::awaitable<void> {
          auto work = [keep = strand] { (void)keep; };
          auto call = run_blocking_on(on_pool, std::move(work));
          co_await std::move(call);
          ++finished;
        },
        asio::detached);
    io.run();
  }
  EXPECT_EQ(finished, 300);
  pool.join();
}

}  // namespace
}  // namespace pelk

// Runs a test coroutine to its end on a fresh io_context served by several threads (the
// run time's shape), on a strand of its own, and returns its value or rethrows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "support/wait.h"

namespace pelk::test {

// `body` gets the io_context; it runs on a strand of it (co_await asio::this_coro::executor).
// After the body ends, the run waits (a while) for everything it started to wind down, so a
// test that leaves a coroutine parked somewhere shows up as a hang or a leak, not silently.
template <class T>
T run_io(std::function<asio::awaitable<T>(asio::io_context&)> body, int threads = 4,
         std::chrono::seconds limit = std::chrono::seconds(120)) {
  // A context the watchdog had to stop still has work that may post to it (a pool thread
  // handing back a value): it is left alive for good rather than destroyed under that work.
  auto owned = std::make_unique<asio::io_context>();
  asio::io_context& io = *owned;
  std::optional<T> result;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false, finished = false, stopped = false;
  {
    asio::any_io_executor strand = asio::make_strand(io);
    asio::co_spawn(strand, body(io), [&](std::exception_ptr e, T value) {
      std::lock_guard lock(mutex);
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
      cv.notify_all();
    });
  }
  // A hung test fails instead of hanging the suite.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, limit, [&] { return done || finished; }) ||
        !cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished; })) {
      stopped = true;
      io.stop();
    }
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  {
    std::lock_guard lock(mutex);
    finished = true;
    cv.notify_all();
  }
  watchdog.join();
  if (stopped) (void)owned.release();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("test coroutine did not finish in time");
  return std::move(*result);
}

// `body` gets the strand it runs on.
template <class T>
T run_async(std::function<asio::awaitable<T>(asio::any_io_executor)> body, int threads = 4,
            std::chrono::seconds limit = std::chrono::seconds(120)) {
  return run_io<T>(
      [&](asio::io_context&) -> asio::awaitable<T> {
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        // Built as a named awaitable first: g++ 12 destroys temporaries of a co_await
        // expression twice.
        auto task = body(ex);
        co_return co_await std::move(task);
      },
      threads, limit);
}

// Sleeps on the calling coroutine's executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto timer_executor = co_await asio::this_coro::executor;
  asio::steady_timer t(timer_executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Lets every coroutine spawned so far reach its first wait.
inline asio::awaitable<void> settle() { co_await sleep_for(std::chrono::milliseconds(5)); }

// Asks `ready` every `poll` until it holds or `limit` has passed; its last answer. Give a lambda
// that captures by reference only (g++ 12 destroys other temporaries of a co_await twice).
template <class Ready>
asio::awaitable<bool> eventually(Ready ready, std::chrono::milliseconds poll = std::chrono::milliseconds(5),
                                 std::chrono::steady_clock::duration limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return ready();
    co_await sleep_for(poll);
  }
}

}  // namespace pelk::test

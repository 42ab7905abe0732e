// The process's run time: one io_context served by two I/O threads (kIoThreads) for every
// task, a separate pool for blocking work (file I/O under locks, key derivation, process waits),
// and the exit rule: flush, stop the context, a 100 ms grace, then _exit, so a thread stuck in
// I/O is never joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/free_memory.h"

namespace pelk {

class Runtime {
 public:
  // Two, not one per core: every hand-off between coroutines, SSH owners and pumps wakes an idle
  // I/O thread, and with four of them a copy of 30,000 small files spent most of its CPU switching
  // threads (about 1 CPU s per 1,000 files; 0.66 with two, at the same speed for large files and
  // fan-out). A connection's cipher runs on its owner's strand, one thread at a time whatever the
  // count; file work runs on the blocking threads.
  static constexpr int kIoThreads = 2;
  static constexpr int kBlockingThreads = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A thread that met a heap fault or a race is writing its report (stack symbolized: seconds);
  // leaving before it aborts would cut the report to its first line and hide the fault.
  static constexpr std::chrono::milliseconds kExitGrace{20000};
#else
  static constexpr std::chrono::milliseconds kExitGrace{100};
#endif

  // Starts the threads at once. The first runtime of a process also serves run_blocking. With no
  // I/O thread, the thread that calls block_on serves the context while it waits.
  explicit Runtime(int io_threads = kIoThreads, int blocking_threads = kBlockingThreads);
  // Stops and joins (tests); the program leaves through exit_process instead.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `main` on the I/O threads (on the calling thread when there are none), on a strand of
  // its own; the calling thread waits for its value. An exception that escapes it is rethrown here.
  int block_on(asio::awaitable<int> main);

  // Flushes the standard streams, stops the context, grants the threads a short grace to leave
  // what they were doing (no longer than they need), then ends the process without running
  // destructors or joining.
  [[noreturn]] void exit_process(int code);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  // I/O threads that have not left io_.run() yet; exit_process waits on `left_` for it to reach
  // zero, woken by each thread as it leaves (a polling sleep would cost every call its length).
  std::mutex run_mutex_;
  std::condition_variable left_;
  int in_run_ = 0;
};

// The pool blocking work runs on: the process's first runtime's, or (in tests without one) a
// pool made on first use.
asio::thread_pool& blocking_pool();

// Runs `f` on `where` (a pool) and resumes the caller on its own executor with the value. The
// pool's side holds the caller's executor as outstanding work until it has let go of its last
// copy, so the caller's io_context cannot end under a pool thread that is still handing the
// value back. `f` and its value stay in the caller's frame (the pool calls `f` and puts the value
// there), so nothing of them is let go on the pool thread after the caller has gone on. The
// thread notes its heap first (once), so that an idle daemon gives back that heap's free end.
// (The closures are named before the co_await: g++ 12 destroys a non-trivial temporary of a
// co_await expression twice.) A cancellation of the caller is not passed on: the work cannot stop
// halfway and the caller waits for it whatever happens, and passed on it would reach the pool's
// side from the caller's thread (Asio's cancellation slots are not thread-safe) and could skip `f`.
template <class F>
auto run_blocking_on(asio::any_io_executor where, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    auto work = [&f]() -> asio::awaitable<void> {
      note_thread_heap();
      f();
      co_return;
    };
    co_await asio::co_spawn(where, std::move(work), std::move(uncancelled));
  } else {
    std::optional<R> out;
    auto work = [&f, &out]() -> asio::awaitable<void> {
      note_thread_heap();
      out.emplace(f());
      co_return;
    };
    co_await asio::co_spawn(where, std::move(work), std::move(uncancelled));
    co_return std::move(*out);
  }
}

// run_blocking_on the blocking pool.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking_on(blocking_pool().get_executor(), std::move(f));
}

// run_blocking_on `where` when given, else `f` inline on the caller. (`where` is taken by value:
// the body runs at the co_await, after a temporary argument has gone.)
template <class F>
auto run_blocking(std::optional<asio::any_io_executor> where, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  if (!where) co_return f();
  auto call = run_blocking_on(*where, std::move(f));
  co_return co_await std::move(call);
}

}  // namespace pelk

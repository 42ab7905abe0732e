#include "core/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>

#include <asio/strand.hpp>

#include "platform/free_memory.h"

namespace pelk {
namespace {

std::atomic<Runtime*> g_first_runtime{nullptr};

}  // namespace

Runtime::Runtime(int io_threads, int blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(static_cast<std::size_t>(blocking_threads)) {
  Runtime* none = nullptr;
  g_first_runtime.compare_exchange_strong(none, this);
  threads_.reserve(static_cast<std::size_t>(io_threads));
  in_run_ = io_threads;
  for (int i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this] {
      note_thread_heap();
      io_.run();
      std::lock_guard lock(run_mutex_);
      --in_run_;
      left_.notify_all();
    });
  }
}

Runtime::~Runtime() {
  Runtime* self = this;
  g_first_runtime.compare_exchange_strong(self, nullptr);
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

int Runtime::block_on(asio::awaitable<int> main) {
  // On a strand: what `main` starts on its own executor, and the branches of every `a || b` in it,
  // take turns. A branch that ends cancels the others through their cancellation slots, which Asio
  // does not guard; on the two I/O threads at once, one branch ran the other's slot handler while
  // that branch was putting its next one in place.
  const asio::any_io_executor strand = asio::make_strand(io_);
  if (threads_.empty()) {
    // The caller is the I/O thread: no thread start and no wake-up handed between threads.
    std::optional<int> value;
    std::exception_ptr error;
    asio::co_spawn(strand, std::move(main), [&](std::exception_ptr e, int code) {
      error = e;
      value = code;
    });
    while (!value && !error) {
      if (io_.run_one() == 0 && io_.stopped()) throw std::runtime_error("the run time stopped before the task ended");
    }
    if (error) std::rethrow_exception(error);
    return *value;
  }
  std::promise<int> done;
  std::future<int> value = done.get_future();
  asio::co_spawn(strand, std::move(main), [&done](std::exception_ptr error, int code) {
    if (error) done.set_exception(error);
    else done.set_value(code);
  });
  return value.get();
}

void Runtime::exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  io_.stop();
  // Threads leave run() as soon as the handler they are in returns; one stuck in I/O is not
  // waited for past the grace.
  {
    std::unique_lock lock(run_mutex_);
    left_.wait_for(lock, kExitGrace, [this] { return in_run_ == 0; });
  }
  std::_Exit(code);
}

asio::thread_pool& blocking_pool() {
  if (Runtime* rt = g_first_runtime.load()) return rt->blocking();
  // Never destroyed: a thread of it may still be in a blocking call when the process ends.
  static asio::thread_pool* fallback = new asio::thread_pool(Runtime::kBlockingThreads);
  return *fallback;
}

}  // namespace pelk

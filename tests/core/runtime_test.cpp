#include "core/runtime.h"

#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace pelk

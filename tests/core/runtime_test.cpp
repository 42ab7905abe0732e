#include "core/runtime.h"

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

}  // namespace
}  // namespace pelk

// Connections run on the io_context's own executor, found under whatever executor the connect
// was called from. A wrong answer here gave the daemon's chained connections an executor made of
// a strand's bytes and crashed it under fan-out.
#include "engine/engine_connector.h"

#include <functional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace pelk {
namespace {

using IoExecutor = asio::io_context::executor_type;

TEST(PlainIoExecutor, FindsTheIoContextUnderEveryWrapping) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor tracked = asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked);
  struct Case {
    std::string name;
    std::function<asio::any_io_executor()> make;
  };
  const std::vector<Case> cases = {
      {"plain", [&] { return plain; }},
      {"tracked", [&] { return tracked; }},
      {"strand of plain", [&] { return asio::any_io_executor(asio::make_strand(io.get_executor())); }},
      {"strand of tracked",
       [&] {
         return asio::any_io_executor(
             asio::make_strand(asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked)));
       }},
      {"strand of any plain", [&] { return asio::any_io_executor(asio::make_strand(plain)); }},
      // What a coroutine on a per-client strand sees once asio has asked for tracked work.
      {"strand of any tracked", [&] { return asio::any_io_executor(asio::make_strand(tracked)); }},
      {"tracked strand of any",
       [&] {
         return asio::any_io_executor(
             asio::prefer(asio::make_strand(plain), asio::execution::outstanding_work.tracked));
       }},
      {"strand of a strand",
       [&] { return asio::any_io_executor(asio::make_strand(asio::any_io_executor(asio::make_strand(plain)))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const asio::any_io_executor wrapped = c.make();
    const asio::any_io_executor found = plain_io_executor(wrapped);
    ASSERT_EQ(found.target_type(), typeid(IoExecutor));
    EXPECT_EQ(&found.target<IoExecutor>()->context(), &io);
  }
}

TEST(PlainIoExecutor, LeavesAnExecutorOfAnotherKindAsItIs) {
  asio::thread_pool pool(1);
  const asio::any_io_executor other = pool.get_executor();
  const asio::any_io_executor found = plain_io_executor(other);
  EXPECT_EQ(found.target_type(), other.target_type());
  EXPECT_TRUE(found == other);
  pool.join();
}

}  // namespace
}  // namespace pelk

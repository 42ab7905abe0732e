// Telling a recorded writer process from a gone one, and from a later process under its id.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process_liveness.h"
#include "support/wait.h"

namespace pelk {
namespace {

TEST(ProcessLiveness, RunningEndedAndReusedIds) {
  const auto self = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t mark = current_process_start_mark();
  ASSERT_NE(mark, 0u);
  EXPECT_EQ(current_process_start_mark(), mark) << "the mark of a process never changes";
  EXPECT_TRUE(process_still_runs(self, mark));
  EXPECT_TRUE(process_still_runs(self, 0)) << "no mark on record: the id alone counts";
  EXPECT_FALSE(process_still_runs(self, mark + 1)) << "another process under the writer's id";
  EXPECT_FALSE(process_still_runs(0, 0));
  EXPECT_TRUE(process_still_runs(1, 0)) << "another account's process counts as running";

  // Ended but not yet reaped (a zombie), then reaped.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_TRUE(test::wait_until([&] { return !process_still_runs(static_cast<std::uint64_t>(child), 0); }));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_still_runs(static_cast<std::uint64_t>(child), 0));
}

}  // namespace
}  // namespace pelk

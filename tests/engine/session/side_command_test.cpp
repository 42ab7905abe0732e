#include <signal.h>

#include "engine/session/session_calls.h"
#include "engine/ssh/pool_test_util.h"
#include "support/scoped_env.h"

namespace pelk::test {
namespace {

// Sets the stopped server going again however the test ends.
struct ResumeServer {
  Sshd& sshd;
  ~ResumeServer() { sshd.signal_sessions(SIGCONT); }
};

// A side command returns what it printed on standard output and its status, standard error left out;
// its limit covers the whole of it, opening the channel included: a server that stops answering
// gives the side command's own time-out, not the channel opener's longer bound.
TEST(SideCommands, OutputAndStatusAndOneLimitForAllOfIt) {
  ScopedEnv fixed("PELK_CHANNEL_OPEN_SECS", "60");
  PoolBench bench;
  ResumeServer resume{bench.sshd()};
  std::optional<Result<SideOutput>> answered;
  std::optional<Result<SideOutput>> stalled;
  run_with_web(bench, [&](asio::any_io_executor, std::shared_ptr<ConnectionPool>,
                          PooledConnectionPtr conn) -> asio::awaitable<void> {
    auto running = run_side_command(conn, "printf 'out\\n'; printf err >&2; exit 3", Millis(15000));
    answered = co_await std::move(running);
    EXPECT_GT(bench.sshd().signal_sessions(SIGSTOP), 0);
    auto hanging = run_side_command(conn, "true", Millis(3000));
    stalled = co_await std::move(hanging);
  });
  ASSERT_TRUE(answered && *answered) << (answered ? answered->error().message : "no answer");
  EXPECT_EQ((*answered)->output, "out\n");
  EXPECT_EQ((*answered)->exit_status, std::optional<std::uint32_t>(3));
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(*stalled);
  EXPECT_EQ(stalled->error().code, ErrorCode::Timeout);
  EXPECT_EQ(stalled->error().message, "remote command timed out: true");
  EXPECT_FALSE(stalled->error().hint);
}

}  // namespace
}  // namespace pelk::test

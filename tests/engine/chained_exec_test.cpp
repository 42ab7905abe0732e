// Exec through the engine's own connector on a server that refuses a third session channel per
// connection: the pool chains a second connection to the host, and every command runs.
#include <gtest/gtest.h>

#include "core/async/fan_out.h"
#include "core/json/value.h"
#include "engine/engine_test_util.h"
#include "engine/server_engine.h"
#include "engine/ssh/pool.h"

namespace pelk::test {
namespace {

TEST(ChainedExec, CommandsBeyondTheServersChannelLimitRunOnAChainedConnection) {
  ScopedEnv no_agent{"SSH_AUTH_SOCK", nullptr};
  ScopedEnv file_secrets{"PELK_SECRET_BACKEND", "file"};
  auto sshd = Sshd::start(SshdOptions{.extra_config = {"MaxSessions 2"}});
  EngineHome home;
  ASSERT_TRUE(save_server_hosts(home.dir, *sshd, {"web"}));
  constexpr std::size_t kRuns = 5;

  auto answers = run_io<std::vector<Result<JsonValue>>>(
      [&](asio::io_context&) -> asio::awaitable<std::vector<Result<JsonValue>>> {
        Request first{ExecParams{.host = "web", .command = "true"}};
        auto warming = engine_handle_request(home.engine, std::move(first), ClientInfo{});
        std::vector<Result<JsonValue>> out;
        out.push_back(co_await std::move(warming));
        auto runs = async::bounded_fan_out<Result<JsonValue>>(kRuns, kRuns, [&](std::size_t i) {
          Request request{ExecParams{.host = "web", .command = "sleep 1; echo ok " + std::to_string(i)}};
          return engine_handle_request(home.engine, std::move(request), ClientInfo{});
        });
        for (auto& answer : co_await std::move(runs)) out.push_back(std::move(answer));
        auto listing = home.engine->pool->list();
        auto rows = co_await std::move(listing);
        out.push_back(rows.size() == 1 ? Result<JsonValue>(JsonValue(rows[0].conns))
                                       : fail(ErrorCode::Internal, "not one pooled host"));
        home.engine->pool->close_all();
        co_return out;
      });

  ASSERT_EQ(answers.size(), kRuns + 2);
  for (std::size_t i = 0; i <= kRuns; ++i) ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message;
  for (std::size_t i = 0; i < kRuns; ++i) {
    const JsonValue& result = (*answers[i + 1])[0];
    EXPECT_EQ(result["exit_code"], 0);
    EXPECT_EQ(result["stdout"]["text"], "ok " + std::to_string(i) + "\n");
  }
  // Five commands at once on a server of two channels per connection: three connections.
  ASSERT_TRUE(answers[kRuns + 1]);
  EXPECT_EQ(*answers[kRuns + 1], JsonValue(3));
}

}  // namespace
}  // namespace pelk::test

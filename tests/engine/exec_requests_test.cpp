// The exec and operation rows of the dispatch through the engine's door, against a real server
// reached by the engine's own connect (host-key check on first use, key login).
#include "engine/exec_requests.h"

#include "core/protocol/operation_record.h"
#include "core/protocol/result_codec.h"
#include "engine/engine_test_util.h"
#include "engine/operations/registry.h"
#include "engine/ssh/pool.h"
#include "store/host_store.h"
#include "store/secret_store.h"
#include "support/async_run.h"
#include "support/scoped_env.h"
#include "support/sshd.h"

namespace pelk {
namespace {

using test::EngineHome;
using test::Sshd;

// Every test gets its own server and engine home, with a store that holds the single host web.
class ExecRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = Sshd::start();
    // The callback replaces the whole list, so no other host remains. If saving fails, the fatal
    // assertion in SetUp keeps the test body from running.
    auto saved = rewrite_hosts(open_host_store(home_.dir), [&](std::vector<Host>& hosts) -> Result<void> {
      Host web;
      web.alias = "web";
      web.host = sshd_->host();
      web.port = static_cast<std::uint16_t>(sshd_->port());
      web.user = sshd_->user();
      web.key = sshd_->user_key().string();
      hosts = {web};
      return {};
    });
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Runs the requests in order on one run time, then closes the pool before the run time ends.
  std::vector<Result<JsonValue>> handle_all(std::vector<RequestBody> bodies) {
    return test::run_io<std::vector<Result<JsonValue>>>(
        [&](asio::io_context&) -> asio::awaitable<std::vector<Result<JsonValue>>> {
          std::vector<Result<JsonValue>> out;
          // Each answer is awaited before the next request is sent, so answers line up with
          // requests by index and a later request can rely on the effect of an earlier one.
          for (auto& body : bodies) {
            Request request{std::move(body)};
            auto handled = engine_handle_request(home_.engine, std::move(request), ClientInfo{});
            out.push_back(co_await std::move(handled));
          }
          home_.engine->pool->close_all();
          co_return out;
        });
  }

  // Declared ahead of the server and the engine home: members are built in order and destroyed in
  // reverse, so both variables are in place for the whole life of those two.
  test::ScopedEnv no_agent_{"SSH_AUTH_SOCK", nullptr};
  test::ScopedEnv file_secrets_{"PELK_SECRET_BACKEND", "file"};
  std::unique_ptr<Sshd> sshd_;
  EngineHome home_;
};

TEST_F(ExecRequests, ExecAndAnOperationThroughTheDispatch) {
  const std::string token = "tok-Dispatch-7781";
  // Stored as user/api, while the request below refers to it as api.
  ASSERT_TRUE(put_secret(home_.engine->ctx->secrets, "user/api", token));
  ExecParams op{.host = "web", .command = "echo $((1+1))"};
  // The order matters: the wait lets op1 finish, so the read finds its full output and the cancel
  // meets an operation that is already over. The second start reuses the id op1 with another
  // command and must be refused.
  auto answers = handle_all({
      ExecParams{.host = "web", .command = "printf '%s\\n' \"$T\"", .env_secrets = {{"T", "api"}}},
      req::ExecStart{"op1", op},
      req::OperationWait{"op1", 30000},
      req::OperationRead{"op1", std::nullopt, "stdout", 0, 100},
      req::OperationList{},
      req::OperationCancel{"op1"},
      req::ExecStart{"op1", ExecParams{.host = "web", .command = "other"}},
      req::DaemonStatus{},
  });
  ASSERT_EQ(answers.size(), 8u);
  // Covers indexes 0 to 5. Index 6 is the start that must fail, and index 7 is checked on its own
  // below.
  for (std::size_t i = 0; i + 2 < answers.size(); ++i) ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message;

  auto exec = decode_result_list<ExecResult>(*answers[0]);
  ASSERT_TRUE(exec);
  ASSERT_EQ(exec->size(), 1u);
  // The command prints the token itself, so the answer must show one star for each of its
  // characters, then printf's newline.
  EXPECT_EQ((*exec)[0].stdout_.text, std::string(token.size(), '*') + "\n");
  EXPECT_TRUE((*exec)[0].host_key) << "the first exec on a new connection carries the trust-on-first-use notice";

  EXPECT_EQ((*answers[1])["state"], "queued");
  EXPECT_EQ((*answers[2])["state"], "completed");
  EXPECT_EQ((*answers[3])["text"], "2\n");
  ASSERT_EQ(answers[4]->size(), 1u);
  EXPECT_EQ((*answers[4])[0]["id"], "op1");
  // Cancelling a finished operation succeeds and leaves its state as it was.
  EXPECT_EQ((*answers[5])["state"], "completed");
  EXPECT_EQ(answers[6].error().code, ErrorCode::AlreadyExists);
  ASSERT_TRUE(answers[7]);
  EXPECT_EQ((*answers[7])["active_operations"], 0);

  const std::string audit = test::read_file(home_.dir.audit_log_path());
  const std::string events = test::read_file(home_.dir.event_log_path());
  // Also proves that the audit log was written; otherwise the search for the token below could
  // pass on an empty text.
  EXPECT_NE(audit.find("\"operation_finish\""), std::string::npos);
  for (const auto& where : {audit, events, sshd_->log()}) EXPECT_EQ(where.find(token), std::string::npos);
}

}  // namespace
}  // namespace pelk

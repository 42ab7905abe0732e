// The exec and operation rows of the dispatch through the engine's door, against a real server
// reached by the engine's own connect (host-key check on first use, key login).
#include "engine/exec/exec_requests.h"

#include "core/protocol/operation_record.h"
#include "core/protocol/result_codec.h"
#include "engine/server_engine.h"
#include "engine/operations/registry.h"
#include "engine/ssh/pool.h"
#include "store/host_store.h"
#include "store/secret_store.h"
#include "support/async_run.h"
#include "support/scoped_env.h"
#include "support/sshd.h"

namespace pelk {
namespace {

using ExecRequests = test::ServerEngineTest;

// Later answers depend on earlier requests: the second request creates op1 and the next four look
// at it. The env secret pairs T with the name api, whose value is stored above as user/api.
TEST_F(ExecRequests, ExecAndAnOperationThroughTheDispatch) {
  const std::string token = "tok-Dispatch-7781";
  ASSERT_TRUE(put_secret(home_.engine->ctx->secrets, "user/api", token));
  ExecParams op{.host = "web", .command = "echo $((1+1))"};
  // The wait stands before the read, list and cancel, so these meet a finished op1: the read gets
  // the whole output, and the cancel reports completed. The second start reuses the id op1 with
  // another command, which must be refused.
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
  // With eight answers, i + 2 < 8 covers indexes 0 to 5. Answer 6 is meant to be an error, and
  // answer 7 is asserted on its own below.
  for (std::size_t i = 0; i + 2 < answers.size(); ++i) ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message;

  auto exec = decode_result_list<ExecResult>(*answers[0]);
  ASSERT_TRUE(exec);
  ASSERT_EQ(exec->size(), 1u);
  // An unset T would print an empty line, so the stars also show that the secret reached the
  // command.
  EXPECT_EQ((*exec)[0].stdout_.text, "******\n");
  EXPECT_TRUE((*exec)[0].host_key) << "the first exec on a new connection carries the trust-on-first-use notice";

  EXPECT_EQ((*answers[1])["state"], "queued");
  EXPECT_EQ((*answers[2])["state"], "completed");
  EXPECT_EQ((*answers[3])["text"], "2\n");
  ASSERT_EQ(answers[4]->size(), 1u);
  EXPECT_EQ((*answers[4])[0]["id"], "op1");
  EXPECT_EQ((*answers[5])["state"], "completed");
  EXPECT_EQ(answers[6].error().code, ErrorCode::AlreadyExists);
  ASSERT_TRUE(answers[7]);
  EXPECT_EQ((*answers[7])["active_operations"], 0);

  const std::string audit = test::read_file(home_.dir.audit_log_path());
  const std::string events = test::read_file(home_.dir.event_log_path());
  // Finding this entry first shows that the audit log was written, so the missing token below
  // means something.
  EXPECT_NE(audit.find("\"operation_finish\""), std::string::npos);
  for (const auto& where : {audit, events, sshd_->log()}) EXPECT_EQ(where.find(token), std::string::npos);
}

}  // namespace
}  // namespace pelk

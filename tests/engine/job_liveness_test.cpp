// The liveness check against real servers: the unfinished jobs of a host are asked about in one
// command, finished ones never, and a host that stops answering costs its jobs a TIMEOUT within
// the limit while the other host's jobs get their statuses.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/job_requests.h"
#include "engine/server_engine.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

class JobLivenessTest : public ServerEngineTest {
 protected:
  JobRecord record(std::string id, std::string host, std::optional<std::string> state) {
    return JobRecord{.id = std::move(id), .host = std::move(host), .command = "c", .started_at = "2026-01-01T00:00:00Z",
                     .remote_dir = remote.path().string(), .last_state = std::move(state)};
  }
  TempDir remote{"pelk-liveness"};  // the servers run here: the job files are written by the test
};

TEST_F(JobLivenessTest, AsksEachHostOnceAndGivesUpOnAHungOne) {
  auto other = Sshd::start();
  ASSERT_TRUE(save_server_hosts(home_.dir, *other, {"hung"}));
  remote.write("jlive.pid", std::to_string(::getpid()) + "\n");
  remote.write("jdone.exit", "5\n");
  remote.write("jdone.log", "abc");
  const std::vector<JobRecord> records = {
      record("jlive", "web", "running"), record("jdone", "web", std::nullopt), record("jfinished", "web", "exited"),
      record("jstuck", "hung", "running")};

  auto outcomes = run_io<JobOutcomes>([&](asio::io_context&) -> asio::awaitable<JobOutcomes> {
    // A pooled connection to "hung" first, whose server then stops answering.
    auto warm = check_jobs_liveness(home_.engine, {records[3]});
    auto warmed = co_await std::move(warm);
    EXPECT_TRUE(std::holds_alternative<JobStatus>(warmed.at("jstuck")));
    other->signal_sessions(SIGSTOP);
    auto check = check_jobs_liveness(home_.engine, records, std::chrono::milliseconds(1500));
    auto result = co_await std::move(check);
    other->signal_sessions(SIGCONT);
    home_.engine->pool->close_all();
    co_return result;
  });

  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(std::get<JobStatus>(outcomes.at("jlive")).state, RunState::Running);
  const auto& done = std::get<JobStatus>(outcomes.at("jdone"));
  EXPECT_EQ(done.state, RunState::Exited);
  EXPECT_EQ(done.exit_code, 5);
  EXPECT_EQ(done.log_bytes, 3u);
  EXPECT_FALSE(outcomes.contains("jfinished"));
  const auto& stuck = std::get<Error>(outcomes.at("jstuck"));
  EXPECT_EQ(stuck.code, ErrorCode::Timeout);
  EXPECT_EQ(stuck.message, "hung did not answer within 20s");
}

TEST_F(JobLivenessTest, FinishedRecordsSendNothing) {
  auto outcomes = run_io<JobOutcomes>([&](asio::io_context&) -> asio::awaitable<JobOutcomes> {
    auto check = check_jobs_liveness(home_.engine, {record("ja", "nowhere", "lost"), record("jb", "nowhere", "killed")});
    co_return co_await std::move(check);
  });
  EXPECT_TRUE(outcomes.empty());
}

}  // namespace
}  // namespace pelk::test

// Job requests against real servers: the liveness check asks a host about all its unfinished jobs
// in one command (finished ones never) and gives up on a host that stops answering while the other
// host's jobs get their statuses; log reads end on whole characters, or keep every byte of a
// declared encoding.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/jobs/job_requests.h"
#include "engine/jobs/job_record.h"
#include "store/host_store.h"
#include "engine/server_engine.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

class JobRequestsOnServer : public ServerEngineTest {
 protected:
  JobRecord record(std::string id, std::string host, std::optional<std::string> state) {
    return JobRecord{.id = std::move(id), .host = std::move(host), .command = "c", .started_at = "2026-01-01T00:00:00Z",
                     .remote_dir = remote.path().string(), .last_state = std::move(state)};
  }
  TempDir remote{"pelk-liveness"};  // the servers run here: the job files are written by the test
};

TEST_F(JobRequestsOnServer, AsksEachHostOnceAndGivesUpOnAHungOne) {
  auto other = Sshd::start();
  ASSERT_TRUE(save_server_hosts(home_.dir, *other, {"hung"}));
  remote.write("jlive.pid", std::to_string(::getpid()) + "\n");
  remote.write("jdone.exit", "5\n");
  remote.write("jdone.log", "abc");
  const std::vector<JobRecord> records = {
      record("jlive", "web", "running"), record("jdone", "web", std::nullopt), record("jfinished", "web", "exited"),
      record("jstuck", "hung", "running")};

  auto outcomes = run_io<JobOutcomes>([&](asio::io_context&) -> asio::awaitable<JobOutcomes> {
    // Pooled connections to both hosts first; then the server of "hung" stops answering.
    auto warm = check_jobs_liveness(home_.engine, {records[3], records[0]});
    auto warmed = co_await std::move(warm);
    EXPECT_TRUE(std::holds_alternative<JobStatus>(warmed.at("jstuck")));
    other->signal_sessions(SIGSTOP);
    // The limit is what the hung host costs; the answering host's one command stays well inside it
    // even on a loaded machine.
    auto check = check_jobs_liveness(home_.engine, records, std::chrono::seconds(10));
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

// A log read through the request: byte slices end on whole UTF-8 characters unless the host
// declares another encoding, whose bytes all count.
TEST_F(JobRequestsOnServer, LogSlicesFollowTheHostEncoding) {
  ASSERT_TRUE(rewrite_hosts(open_host_store(home_.dir), [&](std::vector<Host>& hosts) -> Result<void> {
    Host gbk = hosts.front();
    gbk.alias = "gbkhost";
    gbk.encoding = "gbk";
    hosts.push_back(gbk);
    return {};
  }));
  JobRecord utf = record("jutf", "web", "exited");
  JobRecord gbk = record("jgbk", "gbkhost", "exited");
  ASSERT_TRUE(save_job_record(home_.dir, utf));
  ASSERT_TRUE(save_job_record(home_.dir, gbk));
  remote.write("jutf.log", "abcdefgh\xe2\x82\xac!");  // bytes 9 to 11 are one character
  remote.write("jutf.exit", "0\n");
  remote.write("jgbk.log", "\xc4\xe3\xba\xc3");       // two GBK characters
  remote.write("jgbk.exit", "0\n");

  auto answers = handle_all({req::JobLogs{.id = "jutf", .offset = 0, .max_bytes = 10},
                             req::JobLogs{.id = "jutf", .offset = 8, .max_bytes = 10},
                             req::JobLogs{.id = "jgbk", .max_bytes = 3}, req::JobLogs{.id = "jnone", .max_bytes = 3}});
  ASSERT_TRUE(answers[0]) << answers[0].error().message;
  EXPECT_EQ((*answers[0])["output"], "abcdefgh");
  EXPECT_EQ((*answers[0])["next_offset"], 8);
  EXPECT_EQ((*answers[0])["more"], true);
  ASSERT_TRUE(answers[1]);
  EXPECT_EQ((*answers[1])["output"], "\xe2\x82\xac!");
  EXPECT_EQ((*answers[1])["next_offset"], 12);
  EXPECT_FALSE(answers[1]->contains("more"));
  ASSERT_TRUE(answers[2]) << answers[2].error().message;
  EXPECT_EQ((*answers[2])["next_offset"], 3);
  EXPECT_TRUE((*answers[2])["output"].get<std::string>().starts_with("\xe4\xbd\xa0"));  // 你
  ASSERT_FALSE(answers[3]);
  EXPECT_EQ(answers[3].error().code, ErrorCode::NotFound);
}

// A running job whose pid was never recorded can be neither signalled nor removed: its record and
// its files stay, so it is not forgotten while it runs.
TEST_F(JobRequestsOnServer, ARunningJobWithoutAPidIsKeptWhole) {
  JobRecord nopid = record("jnopid", "web", "running");
  ASSERT_TRUE(save_job_record(home_.dir, nopid));
  remote.write("jnopid.pid", std::to_string(::getpid()) + "\n");
  remote.write("jnopid.log", "still here");

  auto answers = handle_all({req::JobKill{.id = "jnopid", .signal = "TERM"}, req::JobRm{.id = "jnopid"}});
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error_new(ErrorCode::NotFound, "job has no recorded pid"));
  }
  EXPECT_TRUE(find_job(home_.dir, "jnopid"));
  EXPECT_TRUE(std::filesystem::exists(remote / "jnopid.log"));
}

TEST_F(JobRequestsOnServer, FinishedRecordsSendNothing) {
  auto outcomes = run_io<JobOutcomes>([&](asio::io_context&) -> asio::awaitable<JobOutcomes> {
    auto check = check_jobs_liveness(home_.engine, {record("ja", "nowhere", "lost"), record("jb", "nowhere", "killed")});
    co_return co_await std::move(check);
  });
  EXPECT_TRUE(outcomes.empty());
}

}  // namespace
}  // namespace pelk::test

// The job requests' shared routines: which records a listing and a prune look at, the rows of a
// listing, and the combined status script of one host with the parsing of its sections.
#include "engine/jobs/job_requests.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/json/value.h"
#include "core/time.h"
#include "engine/jobs/job_status.h"

namespace pelk {
namespace {

// Tests the parts of the job requests that need no host, on records built in memory. Records are
// filtered by host, state and age, turned into rows, and joined into one script per host whose
// answer is split back into a status per job. Start times are computed back from the current
// clock, so a record's age can only grow during a test.
JobRecord job(std::string id, std::string host, std::optional<std::string> state, std::chrono::seconds age) {
  return JobRecord{.id = std::move(id), .host = std::move(host), .command = "c",
                   .started_at = rfc3339_utc(std::chrono::system_clock::now() - age), .remote_dir = "/r",
                   .last_state = std::move(state)};
}

std::vector<std::string> ids(const std::vector<JobRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(JobFilters, ListHidesOldFinishedJobsAndPruneGoesByAge) {
  using std::chrono::seconds;
  // 604800 seconds are seven days. With the flag false, a finished job older than that is hidden:
  // jold is 5 seconds over, jrecent an hour under. jrun and jnone stay at four weeks.
  const auto week = seconds(604800);
  const std::vector<JobRecord> records = {
      job("jrecent", "web", "exited", week - seconds(3600)),
      job("jold", "web", "exited", week + seconds(5)),
      job("jrun", "web", "running", week * 4),
      job("jnone", "web", std::nullopt, week * 4),
      job("jcase", "Web", "lost", seconds(10)),
      job("jdb", "db", "killed", seconds(10)),
  };
  EXPECT_EQ(ids(filter_jobs_for_list(records, std::nullopt, false)),
            (std::vector<std::string>{"jrecent", "jrun", "jnone", "jcase", "jdb"}));
  // The flag brings jold back. Host names are compared with case, so jcase on "Web" is not listed
  // for "web".
  EXPECT_EQ(ids(filter_jobs_for_list(records, std::string("web"), true)),
            (std::vector<std::string>{"jrecent", "jold", "jrun", "jnone"}));
  // Age and host alone decide here: the running jrun passes too, so state has to be judged
  // elsewhere.
  EXPECT_EQ(ids(filter_jobs_for_prune(records, std::string("web"), 0)),
            (std::vector<std::string>{"jrecent", "jold", "jrun", "jnone"}));
  EXPECT_EQ(ids(filter_jobs_for_prune(records, std::nullopt, 3600)),
            (std::vector<std::string>{"jrecent", "jold", "jrun", "jnone"}));
}

TEST(JobRows, StateFromTheRecordUnlessTheCheckFailed) {
  JobRecord a = job("ja", "web", "exited", std::chrono::seconds(1));
  a.exit_code = 2;
  a.name = "n";
  JobRecord b = job("jb", "down", "running", std::chrono::seconds(1));
  JobRecord c = job("jc", "web", std::nullopt, std::chrono::seconds(1));
  JobOutcomes outcomes;
  // Only jb has an outcome. Its error turns the recorded "running" into "unknown", while ja keeps
  // the state from its record.
  outcomes.emplace("jb", JobOutcome(error_new(ErrorCode::Connect, "refused")));
  JsonValue rows = job_list_rows_to_value({a, b, c}, outcomes);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["state"], "exited");
  EXPECT_EQ(rows[0]["exit_code"], 2);
  EXPECT_EQ(rows[0]["name"], "n");
  EXPECT_TRUE(rows[0]["error"].is_null());
  EXPECT_EQ(rows[1]["state"], "unknown");
  EXPECT_EQ(rows[1]["error"]["code"], "CONNECT");
  EXPECT_EQ(rows[1]["error"]["message"], "refused");
  EXPECT_EQ(rows[2]["state"], "unknown");
  EXPECT_TRUE(rows[2]["name"].is_null());
  EXPECT_TRUE(rows[2]["exit_code"].is_null());
}

TEST(JobLiveness, OneScriptPerHostAndItsSections) {
  JobRecord a = job("ja", "web", "running", std::chrono::seconds(1));
  JobRecord b = job("jb", "web", std::nullopt, std::chrono::seconds(1));
  const std::string script = host_jobs_script({a, b});
  // The helpers are sent once, ahead of the sections, and a marker line opens each job's part.
  EXPECT_EQ(script, std::string(kJobShellHelpers) + "echo '@@JOB ja'; " + job_status_script(a, 0) +
                        "; echo '@@JOB jb'; " + job_status_script(b, 0) + "; ");

  // Text before the first marker is dropped, blanks around an id are trimmed, and jz is ignored
  // because it was not asked about.
  const std::string answer =
      "noise\n@@JOB ja\nEXIT:0\nSIZE:4\n--TAIL--\n@@JOB  jb \nRUNNING\nSIZE:1\n--TAIL--\n@@JOB jz\nEXIT:1\n--TAIL--\n"
      "@@JOB ja\nKILLED\nSIZE:2\n--TAIL--\n";
  auto statuses = parse_host_jobs_answer({a, b}, answer);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses.at("ja").state, RunState::Killed);  // the later section wins
  EXPECT_EQ(statuses.at("ja").log_bytes, 2u);
  EXPECT_EQ(statuses.at("jb").state, RunState::Running);
  EXPECT_FALSE(statuses.at("jb").tail);
  // Without a marker, a line belongs to no job.
  EXPECT_TRUE(parse_host_jobs_answer({a}, "SIZE:1\n").empty());
}

}  // namespace
}  // namespace pelk

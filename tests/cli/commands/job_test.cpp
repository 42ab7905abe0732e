// From `pelk job` command lines to the requests they send, the refusals that leave before anything
// is sent, and how each answer prints with its exit code.
#include "cli/commands/job.h"

#include <gtest/gtest.h>

#include "cli/render/job_text.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/protocol/request_json.h"
#include "parse_support.h"

namespace pelk::cli::test {
namespace {

// Runs the real parser and then job_request, without sending anything. A command line that does
// not parse marks the test as failed and returns Internal, so no caller mistakes it for a refusal
// by job_request.
Result<Request> request_of(std::vector<std::string_view> args) {
  args.insert(args.begin(), "job");
  auto parsed = parse(args);
  EXPECT_TRUE(parsed) << joined(args) << ": " << (parsed ? "" : parsed.error().text);
  if (!parsed) return fail(ErrorCode::Internal, "parse");
  // The command must be one of the `job` family, which the word put in front ensures; std::get
  // throws for another alternative.
  return job_request(std::get<JobCmd>(parsed->command.value));
}

TEST(JobRequest, ArgumentsBecomeParams) {
  struct Case {
    std::vector<std::string_view> args;
    std::string json;
  };
  // A variable is split at its first '=', so "A=1=2" gives A the value "1=2", and "E9=" gives an
  // empty value. The words after "--" are joined with single spaces and get no quotes. Durations
  // are cut to whole seconds for prune: 1500ms becomes 1.
  const Case cases[] = {
      {{"start", "web", "--env", "A=1=2", "--env", "E9=", "--env-secret", "T=tok", "--", "make", "-j 4", "all"},
       R"({"method":"job_start","params":{"host":"web","command":"make -j 4 all","name":null,"cwd":null,"sudo":false,)"
       R"("env":[["A","1=2"],["E9",""]],"env_secrets":[["T","tok"]]}})"},
      {{"status", "jabc"}, R"({"method":"job_status","params":{"id":"jabc"}})"},
      {{"logs", "jabc"}, R"({"method":"job_logs","params":{"id":"jabc","offset":null,"tail":null,"max_bytes":30000}})"},
      {{"wait", "jabc"}, R"({"method":"job_wait","params":{"id":"jabc","timeout_ms":90000,"tail":30}})"},
      {{"kill", "jabc", "--signal", "sigkill"}, R"({"method":"job_kill","params":{"id":"jabc","signal":"sigkill"}})"},
      {{"list", "--all"}, R"({"method":"job_list","params":{"host":null,"all":true}})"},
      {{"prune", "--older-than", "1500ms"}, R"({"method":"job_prune","params":{"host":null,"older_than_secs":1}})"},
      {{"prune"}, R"({"method":"job_prune","params":{"host":null,"older_than_secs":0}})"},
  };
  for (const auto& c : cases) {
    auto r = request_of(c.args);
    ASSERT_TRUE(r) << joined(c.args) << ": " << r.error().message;
    // The comparison is by text, so the order of the members and the nulls for omitted options are
    // pinned too.
    EXPECT_EQ(request_to_json_text(*r), c.json) << joined(c.args);
  }
}

TEST(JobRequest, BadArgumentsSendNothing) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // The first row has two faults, and the --env one is reported because it is checked before
  // --env-secret. "=x" does contain '=', so there the empty name is refused instead. In "1 5h" the
  // 1 stands without a unit.
  const Case cases[] = {
      {{"start", "web", "--env", "NOEQ", "--env-secret", "=x", "--", "true"}, "--env must be KEY=VALUE: 'NOEQ'"},
      {{"start", "web", "--env-secret", "=x", "--", "true"}, "invalid variable name ''"},
      {{"start", "web", "--env", "A-B=1", "--", "true"}, "invalid variable name 'A-B'"},
      // A shell name never starts with a digit: the job's environment file could not export it.
      {{"start", "web", "--env", "9E=", "--", "true"}, "invalid variable name '9E'"},
      {{"start", "web", "--env-secret", "1ABC=tok", "--", "true"}, "invalid variable name '1ABC'"},
      {{"wait", "jabc", "--timeout", "soon"}, "invalid duration 'soon'"},
      {{"prune", "--older-than", "30d"}, "duration '30d' is longer than 7 days"},
      {{"wait", "jabc", "--timeout", "1 5h"}, "invalid duration '1 5h': time unit needed, for example 1sec or 1ms"},
  };
  for (const auto& c : cases) {
    auto r = request_of(c.args);
    ASSERT_FALSE(r) << joined(c.args);
    // Usage also shows that the parser accepted the line, since request_of reports a parse failure
    // as Internal.
    EXPECT_EQ(r.error().code, ErrorCode::Usage);
    // Only the start is compared, so a message may go on with further detail.
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
}

// The text must be valid JSON, as the result is dereferenced unchecked.
JsonValue value(std::string_view text) { return *parse_json_value(text); }

TEST(JobAnswer, ExitCodeFollowsTheState) {
  struct Case {
    const char* state;
    const char* exit;  // the exit_code member, or nullptr
    bool waited;
    int code;
  };
  // 4294967298 is 2^32 + 2 and comes out as 2, its low 32 bits. A job still running yields 124
  // only after a wait; a plain status query yields 0. Without an exit code, the exited, killed and
  // lost states yield 0.
  const Case cases[] = {
      {"exited", "3", false, 3},   {"exited", nullptr, true, 0}, {"exited", "4294967298", false, 2},
      {"running", nullptr, true, 124}, {"running", nullptr, false, 0}, {"killed", nullptr, true, 0},
      {"lost", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    // Without an exit value the member is left out entirely rather than written as null.
    std::string text = std::string(R"({"id":"j1","host":"web","command":"c","state":")") + c.state +
                       R"(","started_at":"t","log_bytes":0,"log_path":"/p")" +
                       (c.exit ? std::string(R"(,"exit_code":)") + c.exit : std::string()) + "}";
    // Only the returned code matters here, so the printed status is swallowed. GoogleTest allows
    // one capture at a time, hence the matching Get call before any assertion can leave the loop.
    testing::internal::CaptureStdout();
    auto code = report_job_status(false, value(text), c.waited);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(code) << text;
    EXPECT_EQ(*code, c.code) << text;
  }
  // An answer without the required members becomes an error rather than a status with blanks.
  auto bad = report_job_status(false, value(R"({"id":"j1"})"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Internal);
  EXPECT_TRUE(bad.error().message.starts_with("unexpected response: ")) << bad.error().message;
}

TEST(JobAnswer, LogsListRemoveAndPruneText) {
  // The output does not end in a newline, so one is added to put the trailer on a line of its own.
  JobLogs logs{.id = "j1", .state = RunState::Exited, .exit_code = 3, .output = "a\nb", .next_offset = 3, .log_bytes = 9,
               .more = true};
  EXPECT_EQ(job_output_text(logs), "a\nb\n[pelk job=j1 state=exited exit=3 next_offset=3 log_bytes=9 more]\n");
  // Empty output gets no added newline, and the trailer drops the exit code and "more" when they
  // do not apply.
  logs.output.clear();
  logs.exit_code.reset();
  logs.more = false;
  logs.state = RunState::Running;
  EXPECT_EQ(job_output_text(logs), "[pelk job=j1 state=running next_offset=3 log_bytes=9]\n");

  struct Row {
    std::string json;
    std::string text;
  };
  // One character over the limit: a command of 61 is cut to 57 plus "...", 60 in all, while the 60
  // y's in the third row stay whole.
  const std::string long_command(61, 'x');
  // Rows are rendered leniently: a missing state shows as "?", other missing fields stay empty,
  // and even an array yields a row. The start time is cut to the minute. The exit code
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit number, and is left out.
  const Row rows[] = {
      {R"({"id":"j1","host":"web","name":"b","command":"make","started_at":"2026-12-14T13:05:01.123+00:00",)"
       R"("state":"exited","exit_code":-1,"error":null})",
       "j1  exited exit=-1  host=web  started=2026-12-14T13:05  make  name=b\n"},
      {R"({"id":"j2","host":"down","name":null,"command":")" + long_command +
           R"(","started_at":"x","state":"unknown","exit_code":null,"error":{"code":"CONNECT","message":"refused"}})",
       "j2  unknown  host=down  started=x  " + std::string(57, 'x') + "...  [error: refused]\n"},
      {R"({"id":"j3","command":")" + std::string(60, 'y') + R"(","exit_code":18446744073709551615})",
       "j3  ?  host=  started=  " + std::string(60, 'y') + "\n"},
      {"[1,2]", "  ?  host=  started=  \n"},
  };
  for (const auto& r : rows) EXPECT_EQ(render_job_list_row(value(r.json)), r.text) << r.json;

  // Parses a real command line so that the answer is printed for the matching subcommand, and
  // captures standard output because the printer writes straight to it.
  auto print = [](std::vector<std::string_view> args, std::string_view answer) {
    args.insert(args.begin(), "job");
    auto parsed = parse(args);
    testing::internal::CaptureStdout();
    auto code = print_job_answer(std::get<JobCmd>(parsed->command.value), false, value(answer));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    return out;
  };
  // The remark needs `killed` to be the boolean true; the string "yes" counts as false.
  // `leftovers` changes the wording only together with `killed` and has no effect alone.
  EXPECT_EQ(print({"rm", "jx"}, R"({"id":"jx","removed":true,"killed":true})"), "job jx removed (it was running: killed first)\n");
  EXPECT_EQ(print({"rm", "jx"}, R"({"id":"jx","removed":true,"killed":"yes"})"), "job jx removed\n");
  EXPECT_EQ(print({"rm", "jx"}, R"({"id":"jx","removed":true,"killed":true,"leftovers":true})"),
            "job jx removed (it had exited; processes it left running were stopped first)\n");
  EXPECT_EQ(print({"rm", "jx"}, R"({"id":"jx","removed":true,"killed":false,"leftovers":true})"), "job jx removed\n");
  // The second half appears only when something was kept, as the next line with a count of 0
  // shows.
  EXPECT_EQ(print({"prune"}, R"({"removed":["a","b"],"running_kept":1})"), "removed 2 finished job(s); 1 unfinished kept\n");
  EXPECT_EQ(print({"prune"}, R"({"removed":[],"running_kept":0})"), "removed 0 finished job(s)\n");
  EXPECT_EQ(print({"list"}, "[]"), "no jobs\n");

  auto parsed = parse({"job", "list"});
  // An object where the list belongs is an error; it is not taken for an empty list and printed as
  // "no jobs".
  auto not_list = print_job_answer(std::get<JobCmd>(parsed->command.value), false, value("{}"));
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message, "unexpected response: invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace pelk::cli::test

// Job status and log slices: writers and the client's readers.
#include "core/protocol/job_records.h"

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::expect_reads;
using test::expect_written_as;
using test::ReadCase;

TEST(JobRecords, StatusWritersLeaveAbsentValuesOut) {
  // The state is not set and comes out as "running", its default. The optional name, exit_code,
  // tail and hint are unset and have no key in the text.
  JobStatus running{.id = "j1", .host = "h", .command = "sleep 9", .started_at = "t", .log_bytes = 0,
                    .log_path = "/r/j1.log", .pid = 4242};
  expect_written_as(running, R"({"id":"j1","host":"h","command":"sleep 9","state":"running","started_at":"t",)"
                             R"("log_bytes":0,"log_path":"/r/j1.log","pid":4242})");
  // Being set decides whether a field is written, not being non-empty: name and tail hold empty
  // strings and still appear as "". The exit code is signed, so -3 is kept.
  JobStatus exited{.id = "j1", .host = "h", .name = "", .command = "c", .state = RunState::Exited, .exit_code = -3,
                   .started_at = "t", .log_bytes = 7, .log_path = "p", .tail = "", .hint = "gone"};
  expect_written_as(exited, R"({"id":"j1","host":"h","name":"","command":"c","state":"exited","exit_code":-3,)"
                            R"("started_at":"t","log_bytes":7,"log_path":"p","tail":"","hint":"gone"})");
  // What the client prints again under --json is what the daemon sent.
  std::string sent = result_json_text(exited);
  // The record has a set but empty name and tail, so this round trip also shows that the reader
  // keeps empty apart from absent.
  EXPECT_EQ(test::read_back<JobStatus>(sent), sent);
}

// The flag more is written only when true. An exit_code of 0 is different: it is an optional that
// has been set, so it stays in the text.
TEST(JobRecords, LogsLeaveMoreOutUnlessSet) {
  expect_written_as(JobLogs{.id = "j", .state = RunState::Running, .output = "ab", .next_offset = 2, .log_bytes = 2},
                    R"({"id":"j","state":"running","output":"ab","next_offset":2,"log_bytes":2})");
  expect_written_as(JobLogs{.id = "j", .state = RunState::Killed, .exit_code = 0, .output = "", .next_offset = 2,
                            .log_bytes = 9, .more = true},
                    R"({"id":"j","state":"killed","exit_code":0,"output":"","next_offset":2,"log_bytes":9,"more":true})");
}

TEST(JobRecords, StatusReader) {
  // The required members come without braces so that cases can add to them. A case that appends
  // state or log_bytes repeats a key, and the later value is the one checked.
  const std::string req = R"("id":"j","host":"h","command":"c","state":"lost","started_at":"t","log_bytes":1,"log_path":"p")";
  const std::string out = "{" + req + "}";
  // The largest pid is 4294967295, the top of u32; one more is refused. In the array form name and
  // exit_code sit between required fields, so they need a null to hold their place, while pid,
  // tail and hint may be cut off the end. The length in the error is a position, not a count: for
  // ["j","h"] the missing third element, name, is passed over as optional, and the reader stops at
  // command, index 3.
  const ReadCase cases[] = {
      {"{" + req + "}", out},
      {"{" + req + R"(,"name":null,"exit_code":null,"pid":null,"tail":null,"hint":null,"x":{"y":[]}})", out},
      {R"({"id":"j","host":"h","command":"c","state":"lost","started_at":"t","log_bytes":1})", "error: missing field `log_path`"},
      {R"({"host":"h"})", "error: missing field `id`"},
      {"{" + req + R"(,"state":"queued"})", "error: unknown variant `queued`, expected one of `running`, `exited`, `killed`, `lost`"},
      {"{" + req + R"(,"pid":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {"{" + req + R"(,"pid":-1})", "error: invalid value: integer `-1`, expected u32"},
      {"{" + req + R"(,"pid":4294967295})", "{" + req + R"(,"pid":4294967295})"},
      {"{" + req + R"(,"log_bytes":-1})", "error: invalid value: integer `-1`, expected u64"},
      {"{" + req + R"(,"log_bytes":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"(["j","h",null,"c","lost",null,"t",1,"p",null,null,null])", out},
      {R"(["j","h","n","c","lost",null,"t",1,"p"])",
       R"({"id":"j","host":"h","name":"n","command":"c","state":"lost","started_at":"t","log_bytes":1,"log_path":"p"})"},
      {R"(["j","h"])", "error: invalid length 3, expected struct JobStatus with 12 elements"},
      {R"(["j","h",null,"c","lost",null,"t",1,"p",null,null,null,0])", "error: invalid length 13, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct JobStatus"},
      {"null", "error: invalid type: null, expected struct JobStatus"},
  };
  expect_reads<JobStatus>(cases);
  // An empty object fails at the first required field, and decode_result turns that into an
  // Internal error with "unexpected response: " in front of the reader's message.
  EXPECT_EQ(decode_result<JobStatus>(JsonValue::object()).error(),
            error_new(ErrorCode::Internal, "unexpected response: missing field `id`"));
}

TEST(JobRecords, LogsReader) {
  // The state is also accepted as a map with one key and null, and is written back as a plain
  // string. The field more may be missing, as in the first case, but a null is refused because it
  // is a plain boolean and not an optional.
  const ReadCase cases[] = {
      {R"({"id":"j","state":{"exited":null},"exit_code":1,"output":"x","next_offset":1,"log_bytes":1})",
       R"({"id":"j","state":"exited","exit_code":1,"output":"x","next_offset":1,"log_bytes":1})"},
      {R"({"id":"j","state":"exited","output":"x","next_offset":1})", "error: missing field `log_bytes`"},
      {R"({"id":"j","state":"exited","output":"x","next_offset":1,"log_bytes":1,"more":null})",
       "error: invalid type: null, expected a boolean"},
  };
  expect_reads<JobLogs>(cases);
}

}  // namespace
}  // namespace pelk

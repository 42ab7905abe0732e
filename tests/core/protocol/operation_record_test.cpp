// Operation records: the answer and stored-file forms, the stored file's reader, the client's progress
// reader, the state once results are in, and the request fingerprint.
#include "core/protocol/operation_record.h"

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::ReadCase;

// This fixture has one host without output paths and one with both, so the tests see either form
// in a single record.
OperationRecord queued() {
  OperationRecord r{.id = "op1", .state = "queued", .created_at = "2026-01-02T03:04:05.006+01:00",
                    .fingerprint = std::string(64, 'a')};
  // The hosts go in with web2 first, but the map orders its keys as text. As '1' sorts before '2',
  // web10 is written ahead of web2.
  r.hosts["web2"] = {.state = "not_started"};
  r.hosts["web10"] = {.state = "sent", .stdout_path = "/o/a", .stderr_path = "/o/b"};
  return r;
}

// An unset result, error, stdout_path or stderr_path is written as null and not left out. The
// exception is persistence_error, which has no key at all until it is set.
TEST(OperationRecord, WritersKeepNullsAndSortHosts) {
  test::expect_written_as(queued(),
                          R"({"id":"op1","state":"queued","created_at":"2026-01-02T03:04:05.006+01:00","hosts":{)"
                          R"("web10":{"state":"sent","stdout_path":"/o/a","stderr_path":"/o/b"},)"
                          R"("web2":{"state":"not_started","stdout_path":null,"stderr_path":null}},)"
                          R"("result":null,"error":null,"fingerprint":")" +
                              std::string(64, 'a') + R"("})");
  // A result that is set but holds no entries is written as [], which stays distinct from the null
  // of a record without results. The error is an object whose code is spelled "IO", while
  // persistence_error is plain text and keeps its "Io" as given.
  OperationRecord done{.id = "x", .state = "unknown", .created_at = "t", .result = std::vector<ExecResult>{},
                       .error = error_new(ErrorCode::Io, "disk"), .persistence_error = "Io: disk", .fingerprint = "f"};
  test::expect_written_as(done, R"({"id":"x","state":"unknown","created_at":"t","hosts":{},"result":[],)"
                                R"("error":{"code":"IO","message":"disk"},"persistence_error":"Io: disk","fingerprint":"f"})");
}

// Reads the text and writes the record again, so a case can compare a whole record as one string.
// On failure it gives the bare message without the position.
std::string stored(std::string_view text) {
  auto r = operation_record_from_json_text(text);
  if (!r) return "error: " + r.error().message;
  return result_json_text(*r);
}

TEST(OperationRecord, StoredFileReader) {
  const std::string minimal = R"({"id":"a","state":"running","created_at":"t","hosts":{},"fingerprint":"f"})";
  // The input leaves out result and error, and the writer adds both as null.
  const std::string minimal_out = R"({"id":"a","state":"running","created_at":"t","hosts":{},"result":null,"error":null,"fingerprint":"f"})";
  // Whitespace after the record is fine, but other text is not. This reader refuses a repeated
  // key. Unknown members are dropped at each level, the state may be any string, and missing
  // ExecResult fields such as timed_out take defaults, though duration_ms is required. Arrays may
  // not leave out result or error, so four elements fail at index 4. With six, persistence_error
  // is passed over and fingerprint is missed at index 7, hence "length 7" there too. A ninth
  // element counts as trailing characters.
  const ReadCase cases[] = {
      {minimal, minimal_out},
      {minimal + "\n", minimal_out},
      {R"({"id":"a","state":"weird","created_at":"t","hosts":{"h":{"state":"sent","x":1}},"result":[)"
       R"({"host":"h","stdout":["",false,0,null,0,0,null,null],"stderr":{"text":"","truncated":false,"total_bytes":0,"y":2},)"
       R"("duration_ms":1,"z":3}],"more":[],"fingerprint":"f"})",
       R"({"id":"a","state":"weird","created_at":"t","hosts":{"h":{"state":"sent","stdout_path":null,"stderr_path":null}},)"
       R"("result":[{"host":"h","exit_code":null,"stdout":{"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,)"
       R"("dropped_bytes":0},"stderr":{"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,"dropped_bytes":0},)"
       R"("duration_ms":1,"timed_out":false,"cancelled":false,"execution_state":""}],"error":null,"fingerprint":"f"})"},
      {minimal + "x", "error: trailing characters"},
      {"", "error: EOF while parsing a value"},
      {R"({"id":"a","state":"s","created_at":"t","hosts":{}})", "error: missing field `fingerprint`"},
      {R"({"state":"s","created_at":"t","hosts":{}})", "error: missing field `id`"},
      {R"({"id":"a","state":"s","created_at":"t","hosts":{},"result":null,"result":null,"fingerprint":"f"})",
       "error: duplicate field `result`"},
      {R"({"id":"a","state":"s","created_at":"t","hosts":[],"fingerprint":"f"})",
       "error: invalid type: sequence, expected a map"},
      {R"({"id":"a","state":"s","created_at":"t","hosts":{"h":{"stdout_path":"p"}},"fingerprint":"f"})",
       "error: missing field `state`"},
      {R"(["a","s","t",{},null,null,null])", "error: invalid length 7, expected struct Record with 8 elements"},
      {R"(["a","s","t",{},null,null])", "error: invalid length 7, expected struct Record with 8 elements"},
      {R"(["a","s","t",{},null,null,null,"f"])",
       R"({"id":"a","state":"s","created_at":"t","hosts":{},"result":null,"error":null,"fingerprint":"f"})"},
      {R"(["a","s","t",{}])", "error: invalid length 4, expected struct Record with 8 elements"},
      {R"(["a","s","t",{},null,null,null,"f",1])", "error: trailing characters"},
      {R"({"id":"a","state":"s","created_at":"t","hosts":{"h":["sent"]},"fingerprint":"f"})",
       "error: invalid length 1, expected struct Progress with 3 elements"},
      {R"({"id":"a","state":"s","created_at":"t","hosts":{},"result":[{"host":"h","stdout":["",false,0],"stderr":["",false,0]}],"fingerprint":"f"})",
       "error: missing field `duration_ms`"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored(c.in), c.out) << c.in;

  // Writing, adding a newline, reading and writing again must give the same text, including the
  // null paths and the order of the hosts.
  OperationRecord r = queued();
  EXPECT_EQ(stored(result_json_text(r) + "\n"), result_json_text(r));
  // The registry reports a file that does not read with the reader's position.
  auto bad = operation_record_from_json_text(minimal + "x");
  ASSERT_FALSE(bad);
  // The minimal record is 74 characters long, so the extra "x" stands at column 75. Changing the
  // minimal text moves this number. The position shows up once json_error turns the parse error
  // into an Internal one.
  EXPECT_EQ(json_error(bad.error()), error_new(ErrorCode::Internal, "json: trailing characters at line 1 column 75"));
}

// Parses the text into a value first and then reads the progress map from it. The parse result is
// used unchecked, so each input has to be valid JSON; only the reader's own errors come back as
// text.
std::string progress(std::string_view json) {
  auto r = deserialize_progress_value(*parse_json_value(json));
  if (!r) return "error: " + r.error().message;
  std::string out;
  // Each host becomes "name=state;", with "+o" and "+e" for the output paths that are set. For
  // example ["sent",null,"/e"] under h gives "h=sent+e;".
  for (const auto& [host, p] : *r) out += host + "=" + p.state + (p.stdout_path ? "+o" : "") + (p.stderr_path ? "+e" : "") + ";";
  return out;
}

// Hosts come out in key order whatever order they were sent in. The array form needs all three
// elements, with null for a path that is absent, whereas an object may leave the paths out. One
// unreadable host fails the whole map: in the last case a and c are fine, but the result is only
// the error for b.
TEST(OperationRecord, ClientProgressReader) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"{}", ""},
      {R"({"web2":{"state":"a"},"web10":{"state":"b","stdout_path":null,"extra":1}})", "web10=b;web2=a;"},
      {R"({"h":["sent",null,"/e"]})", "h=sent+e;"},
      {R"([{"state":"a"}])", "error: invalid type: sequence, expected a map"},
      {R"({"h":{"stdout_path":"p","stderr_path":"q"}})", "error: missing field `state`"},
      {R"({"h":{"state":5}})", "error: invalid type: integer `5`, expected a string"},
      {R"({"h":{"state":null}})", "error: invalid type: null, expected a string"},
      {R"({"h":["s",null]})", "error: invalid length 2, expected struct Progress with 3 elements"},
      {R"({"h":["s",null,null,1]})", "error: invalid length 4, expected fewer elements in array"},
      {R"({"a":{"state":"x"},"b":"bad","c":{"state":"y"}})", R"(error: invalid type: string "bad", expected struct Progress)"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress(c.in), c.out) << c.in;
}

TEST(OperationRecord, TaskReadsItsHostsResultsBack) {
  ExecResult a{.host = "a", .execution_state = "completed"};
  // Both values come from the same result, so the later failure can only be due to what is removed
  // from the second.
  std::vector<JsonValue> values{result_to_value(a), result_to_value(a)};
  auto ok = exec_results_from_values(values);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // Only the second value loses its stdout, yet the call returns an error for the whole list and
  // no partial results.
  values[1].erase("stdout");
  EXPECT_EQ(exec_results_from_values(values).error(), error_new(ErrorCode::Internal, "missing field `stdout`"));
  // This array has 14 elements, one more than the reader accepts, and the surplus is reported
  // rather than ignored.
  auto longer = *parse_json_value(R"(["h",0,null,["",false,0],["",false,0],1,false,false,null,null,null,false,"",1])");
  EXPECT_EQ(exec_results_from_values({longer}).error().message, "invalid length 14, expected fewer elements in array");
}

// The worst outcome decides: one unknown result makes the operation unknown even beside a
// cancelled one, and one cancelled result outweighs completed ones. Without results the state is
// "completed".
TEST(OperationRecord, StateOnceResultsAreIn) {
  ExecResult done{.execution_state = "completed"};
  // The cancelled flag counts on its own, since the execution_state here is still "completed".
  ExecResult cancelled{.cancelled = true, .execution_state = "completed"};
  ExecResult unknown{.execution_state = "unknown"};
  EXPECT_EQ(operation_state_for_results({}), "completed");
  EXPECT_EQ(operation_state_for_results({done, done}), "completed");
  EXPECT_EQ(operation_state_for_results({done, cancelled}), "cancelled");
  EXPECT_EQ(operation_state_for_results({cancelled, unknown}), "unknown");
}

TEST(OperationRecord, FingerprintCoversTheWholeRequest) {
  // The base sets timeout_ms to 0 and not to nothing, so that clearing it below is a real change.
  ExecParams a{.host = "h", .command = "ls", .timeout_ms = 0, .cwd = "/tmp"};
  // Six copies of the base each get one change, so a field left out of the fingerprint would show
  // up as two equal values.
  ExecParams changes[6] = {a, a, a, a, a, a};
  changes[0].env = {{"A", "1"}};
  changes[1].stdin_b64 = "eA==";
  changes[2].pty = true;
  // A timeout of 0 and no timeout at all are different requests and must not share a fingerprint.
  changes[3].timeout_ms.reset();
  changes[4].parallel = 2;
  changes[5].env_secrets = {{"T", "tok"}};
  for (const auto& c : changes) EXPECT_NE(operation_fingerprint(a), operation_fingerprint(c));
  // A copy gives the same fingerprint, so it depends on the contents and not on the object.
  EXPECT_EQ(operation_fingerprint(a), operation_fingerprint(ExecParams(a)));
  // sha256 of {"host":"h","command":"ls","timeout_ms":null,"sudo":false,"cwd":null,"env":[],"env_secrets":[],
  // "stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null}
  EXPECT_EQ(operation_fingerprint({.host = "h", .command = "ls"}),
            "26b102ed15e4057ad7f0005ff0905fd6f74dc867727c248d2b37ae51eef3969c");
}

}  // namespace
}  // namespace pelk

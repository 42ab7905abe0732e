// The exec result's two writers and the client's reader, stored results included.
#include "core/protocol/exec_result.h"

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::expect_reads;
using test::expect_written_as;
using test::ReadCase;

// The size is taken before the text is moved away, since a moved-from string has no dependable
// length.
Truncated out(std::string text) {
  Truncated t;
  t.total_bytes = text.size();
  t.text = std::move(text);
  return t;
}

// A stream without output is still written as an object; only its full_output_path is left out.
constexpr std::string_view kEmptyStream = R"({"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,"dropped_bytes":0})";

// Absence is treated differently from field to field. An exit_code that is not set is written as
// null, and timed_out and cancelled appear even when false, while signal, killed, error, hint and
// host_key vanish when unset or false. Whole texts are compared, so the order of the keys is
// pinned too.
TEST(ExecResult, WritersLeaveOutWhatIsAbsentOrFalse) {
  ExecResult quick{.host = "web1", .exit_code = 0, .stdout_ = out("hi\n"), .duration_ms = 12,
                   .execution_state = std::string(kExecCompleted)};
  expect_written_as(quick, R"({"host":"web1","exit_code":0,"stdout":{"text":"hi\n","truncated":false,"total_bytes":3,)"
                           R"("saved_bytes":0,"dropped_bytes":0},"stderr":)" + std::string(kEmptyStream) +
                               R"(,"duration_ms":12,"timed_out":false,"cancelled":false,"execution_state":"completed"})");

  ExecResult signalled{.host = "h", .signal = exec_signal_name("USR2"), .execution_state = "completed"};
  expect_written_as(signalled, R"J({"host":"h","exit_code":null,"signal":"Custom(\"USR2\")","stdout":)J" +
                                   std::string(kEmptyStream) + R"(,"stderr":)" + std::string(kEmptyStream) +
                                   R"(,"duration_ms":0,"timed_out":false,"cancelled":false,"execution_state":"completed"})");

  Truncated saved = out("head");
  saved.truncated = true;
  // The total counts what the command produced, not what was kept: 99 bytes against the four of
  // "head".
  saved.total_bytes = 99;
  saved.full_output_path = "/o/1.txt";
  // With each optional field set, this case fixes where its key stands among the others.
  ExecResult everything{.host = "h", .exit_code = -1, .signal = "KILL", .stdout_ = saved, .duration_ms = 5,
                        .timed_out = true, .killed = true,
                        .error = error_with_hint(error_new(ErrorCode::Remote, "lost"), "look"),
                        .hint = "stopped after 5s", .host_key = "new host key", .cancelled = true,
                        .execution_state = "unknown"};
  expect_written_as(everything,
                    R"({"host":"h","exit_code":-1,"signal":"KILL","stdout":{"text":"head","truncated":true,"total_bytes":99,)"
                    R"("full_output_path":"/o/1.txt","saved_bytes":0,"dropped_bytes":0},"stderr":)" +
                        std::string(kEmptyStream) +
                        R"(,"duration_ms":5,"timed_out":true,"killed":true,"error":{"code":"REMOTE","message":"lost",)"
                        R"("hint":"look"},"hint":"stopped after 5s","host_key":"new host key","cancelled":true,)"
                        R"("execution_state":"unknown"})");
}

// A signal name outside the known list is wrapped, so WINCH becomes Custom("WINCH"). The quotes
// belong to the value, which is why the JSON expected above escapes them.
TEST(ExecResult, SignalNamesKeepTheProtocolsTwelve) {
  EXPECT_EQ(exec_signal_name("TERM"), "TERM");
  EXPECT_EQ(exec_signal_name("USR1"), "USR1");
  EXPECT_EQ(exec_signal_name("WINCH"), "Custom(\"WINCH\")");
}

TEST(ExecResult, ReaderTakesDefaultsAndRefusesWrongForms) {
  // One stream is given as an object and the other as an array, because the reader takes both
  // forms. Neither gives saved_bytes or dropped_bytes, which then default to 0.
  const std::string s = R"("stdout":{"text":"","truncated":false,"total_bytes":0},"stderr":["",false,0])";
  // Left without its closing brace, so that each case can add its own keys before closing the
  // object.
  const std::string base = R"({"host":"h",)" + s + R"(,"duration_ms":1)";
  // What the base reads back as once it is written again: the missing exit_code becomes null, the
  // flags false and execution_state an empty text.
  const std::string written = R"({"host":"h","exit_code":null,"stdout":)" + std::string(kEmptyStream) + R"(,"stderr":)" +
                              std::string(kEmptyStream) +
                              R"(,"duration_ms":1,"timed_out":false,"cancelled":false,"execution_state":""})";
  // In array form the length in an error is the position of the first required element that is
  // missing, not the size of the array. ["h",0] has two elements but reports 3: the signal at
  // position 2 may be absent, while stdout at position 3 may not. Six elements are enough, up to
  // duration_ms, and a fourteenth is refused. An exit_code may be missing from an object but not
  // from an array, so ["h"] fails at position 1.
  const ReadCase cases[] = {
      {base + "}", written},
      {base + R"(,"exit_code":null,"extra":{"a":[1]}})", written},
      {R"({)" + s + R"(,"duration_ms":1})", "error: missing field `host`"},
      {base + R"(,"exit_code":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"host":"h",)" + s + R"(,"duration_ms":-1})", "error: invalid value: integer `-1`, expected u64"},
      {base + R"(,"timed_out":null})", "error: invalid type: null, expected a boolean"},
      {base + R"(,"error":null,"hint":null})", written},
      {base + R"(,"error":{"code":"usage","message":"m"}})",
       "error: unknown variant `usage`, expected one of `USAGE`, `NOT_FOUND`, `ALREADY_EXISTS`, `CONNECT`, `AUTH`, "
       "`HOST_KEY_MISMATCH`, `TIMEOUT`, `SECRET`, `REMOTE`, `SESSION_CLOSED`, `BUSY`, `DAEMON`, `IO`, `INTERNAL`"},
      {"[]", "error: invalid length 0, expected struct ExecResult with 13 elements"},
      {R"(["h"])", "error: invalid length 1, expected struct ExecResult with 13 elements"},
      {R"(["h",0])", "error: invalid length 3, expected struct ExecResult with 13 elements"},
      {R"(["h",0,null])", "error: invalid length 3, expected struct ExecResult with 13 elements"},
      {R"(["h",0,null,["",false,0]])", "error: invalid length 4, expected struct ExecResult with 13 elements"},
      {R"(["h",0,null,["",false,0],["",false,0]])", "error: invalid length 5, expected struct ExecResult with 13 elements"},
      {R"(["h",null,null,["",false,0],["",false,0],1])", written},
      {R"(["h",null,null,["",false,0],["",false,0],1,false,false,null,null,null,false,"",7])",
       "error: invalid length 14, expected fewer elements in array"},
      {R"("h")", R"(error: invalid type: string "h", expected struct ExecResult)"},
  };
  expect_reads<ExecResult>(cases);
  // A key given twice in the daemon's line keeps the later value (the parsed value holds it once).
  EXPECT_EQ(test::read_back<ExecResult>(base + R"(,"host":"again"})"),
            R"({"host":"again")" + written.substr(std::string_view(R"({"host":"h")").size()));
  ExecResult full{.host = "h", .exit_code = 3, .duration_ms = 1, .execution_state = "completed"};
  // All 13 positions are filled here, so a field read from the wrong place would show up in the
  // text compared.
  EXPECT_EQ(test::read_back<ExecResult>(R"(["h",3,null,["",false,0],["",false,0],1,false,false,null,null,null,false,"completed"])"),
            result_json_text(full));
}

// A reader's message reaches the caller with "unexpected response: " in front and the code
// Internal, for a single result and for a list alike.
TEST(ExecResult, ClientWrapsReaderErrors) {
  auto r = decode_result<ExecResult>(JsonValue::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error_new(ErrorCode::Internal, "unexpected response: missing field `host`"));
  auto list = decode_result_list<ExecResult>(JsonValue::object());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "unexpected response: invalid type: map, expected a sequence");
  std::vector<ExecResult> two{{.host = "a", .execution_state = "completed"}, {.host = "b", .execution_state = "not_started"}};
  // The list must come back equal to the one written, in the same order.
  auto back = decode_result_list<ExecResult>(result_list_to_value(two));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);
  // An empty list is written as [] and not as null.
  EXPECT_EQ(json_to_compact_text(result_list_to_value(std::vector<ExecResult>{})), "[]");
}

}  // namespace
}  // namespace pelk

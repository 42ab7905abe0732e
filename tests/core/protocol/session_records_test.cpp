// Session observations, screens and list rows: writers, the client's readers and the lookup by id or name.
#include "core/protocol/session_records.h"

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::expect_reads;
using test::expect_written_as;
using test::ReadCase;

TEST(SessionRecords, ObservationWritesOnlyWhatItHas) {
  // Fields not named here keep their defaults. Designated initializers must follow the order of
  // declaration, so moving a field in Observation means moving it here as well.
  Observation plain{.session = "s", .output = "", .state = SessionState::Quiet, .state_basis = "output_activity",
                    .current_line = "$ "};
  // `completion_verified` is written even when false, while flags such as `completed` and `busy`
  // appear only once they are true. The empty `output` stays too, since it is a required member
  // for the reader.
  expect_written_as(plain, R"({"session":"s","output":"","state":"quiet","state_basis":"output_activity",)"
                           R"("completion_verified":false,"current_line":"$ "})");
  // Sets all eighteen fields to something other than their default, so a field that a writer or
  // the reader forgets shows up as a difference. The exit code is negative to show that the sign
  // survives.
  Observation full{.session = "s", .output = "o\n", .state = SessionState::WaitingInput, .state_basis = "shell_marker",
                   .completion_verified = true, .prompt = PromptKind::Shell, .current_line = "$ ", .exit_code = -2,
                   .completed = true, .events = {"tui-begin"}, .alt_screen = true, .screen = "S",
                   .screen_unchanged = true, .busy = true, .timed_out = true, .unfinished = true, .hint = "h",
                   .truncated_output_path = "/t"};
  expect_written_as(full, R"({"session":"s","output":"o\n","state":"waiting_input","state_basis":"shell_marker",)"
                          R"("completion_verified":true,"prompt":"shell","current_line":"$ ","exit_code":-2,"completed":true,)"
                          R"("events":["tui-begin"],"alt_screen":true,"screen":"S","screen_unchanged":true,"busy":true,)"
                          R"("timed_out":true,"unfinished":true,"hint":"h","truncated_output_path":"/t"})");
  // The match result is no field of Observation: it is appended to the finished tree, so `matched`
  // and `groups` come last. A group that took no part in the match is null, which keeps the
  // numbering of the groups after it.
  JsonValue expect = result_to_value(plain);
  append_expect_match(expect, true, {"ab", std::nullopt});
  EXPECT_TRUE(json_to_compact_text(expect).ends_with(R"("current_line":"$ ","matched":true,"groups":["ab",null]})"));
  JsonValue missed = result_to_value(plain);
  // Without a match `groups` is left out altogether, not written as an empty list.
  append_expect_match(missed, false, {});
  EXPECT_TRUE(json_to_compact_text(missed).ends_with(R"("matched":false})"));
}

TEST(SessionRecords, ObservationReader) {
  // The four members the reader insists on. `min_out` differs from it by the two defaults that are
  // always written, an empty `state_basis` and a false `completion_verified`.
  const std::string min = R"("session":"s","output":"o","state":"running","current_line":"l")";
  const std::string min_out = R"({"session":"s","output":"o","state":"running","state_basis":"","completion_verified":false,"current_line":"l"})";
  // `["s","o","running"]` reports length 6, not 3: indexes 3 to 5 (`state_basis`,
  // `completion_verified`, `prompt`) can be filled without input, and the required `current_line`
  // at index 6 cannot. Null is accepted for optional members such as `prompt`, but not for
  // defaulted ones such as `completed`. 18446744073709551615 is 2^64-1, beyond i64, so its value
  // is refused, while 1.0 is refused for its type.
  const ReadCase cases[] = {
      {"{" + min + "}", min_out},
      {"{" + min + R"(,"prompt":null,"exit_code":null,"screen":null,"hint":null,"truncated_output_path":null,"new":[1]})", min_out},
      {R"({"session":"s","state":"running"})", "error: missing field `output`"},
      {R"({"Session":"s","output":"o","state":"running","current_line":"l"})", "error: missing field `session`"},
      {"{" + min + R"(,"exit_code":-1})",
       R"({"session":"s","output":"o","state":"running","state_basis":"","completion_verified":false,"current_line":"l","exit_code":-1})"},
      {"{" + min + R"(,"exit_code":1.0})", "error: invalid type: floating point `1.0`, expected i64"},
      {"{" + min + R"(,"exit_code":18446744073709551615})", "error: invalid value: integer `18446744073709551615`, expected i64"},
      {"{" + min + R"(,"prompt":"Shell"})",
       "error: unknown variant `Shell`, expected one of `password`, `confirm`, `shell`, `repl`, `pager`, `input`"},
      {"{" + min + R"(,"prompt":{"repl":true}})", "error: invalid type: boolean `true`, expected unit"},
      {"{" + min + R"(,"state_basis":null})", "error: invalid type: null, expected a string"},
      {"{" + min + R"(,"completed":null})", "error: invalid type: null, expected a boolean"},
      {"{" + min + R"(,"events":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"(["s","o","running","b",false,null,"l"])",
       R"({"session":"s","output":"o","state":"running","state_basis":"b","completion_verified":false,"current_line":"l"})"},
      {R"(["s","o"])", "error: invalid length 2, expected struct Observation with 18 elements"},
      {R"(["s","o","running"])", "error: invalid length 6, expected struct Observation with 18 elements"},
      {R"(["s","o","quiet","",false,null,"l",null,false,[],false,null,false,false,false,false,null,null,0])",
       "error: invalid length 19, expected fewer elements in array"},
      {R"("s")", R"(error: invalid type: string "s", expected struct Observation)"},
  };
  expect_reads<Observation>(cases);
  // decode_result puts "unexpected response: " ahead of the reader's message, which
  // result_from_value, used by the rows above, does not.
  EXPECT_EQ(decode_result<Observation>(JsonValue("x")).error().message,
            R"(unexpected response: invalid type: string "x", expected struct Observation)");
}

TEST(SessionRecords, ScreenAndListWriteTheirSizesInOppositeOrders) {
  // The screen writes `rows` before `cols`, and the list row below writes `cols` before `rows`. 50
  // and 200 differ, so swapping them anywhere changes the text. The golden text has no member for
  // the optional field between `state` and `screen`.
  expect_written_as(ScreenSnapshot{.session = "s", .rows = 50, .cols = 200, .cursor_row = 3, .cursor_col = 4,
                                   .state = SessionState::Running, .screen = "x"},
                    R"({"session":"s","rows":50,"cols":200,"cursor_row":3,"cursor_col":4,"alt_screen":false,)"
                    R"("state":"running","screen":"x"})");
  // The name is present but empty, and it is written as "". The second record drops it with
  // reset(), and then the member disappears.
  SessionInfo info{.id = "a1", .name = "", .host = "h", .created_at = "t", .idle_secs = 9, .state = SessionState::Exited,
                   .cols = 200, .rows = 50, .transcript = "/tr"};
  expect_written_as(info, R"({"id":"a1","name":"","host":"h","created_at":"t","idle_secs":9,"state":"exited",)"
                          R"("cols":200,"rows":50,"transcript":"/tr"})");
  // Starts as a copy of `info`, so the two differ in the absent name and in the six trailing
  // fields, which the first record leaves at their defaults and the writer leaves out.
  SessionInfo full = info;
  full.name.reset();
  full.pending_run = "make";
  full.last = "ls";
  full.cmd = "make";
  full.prompt = PromptKind::Password;
  full.owner = "claude";
  full.persistent = true;
  expect_written_as(full, R"({"id":"a1","host":"h","created_at":"t","idle_secs":9,"state":"exited","cols":200,"rows":50,)"
                          R"("transcript":"/tr","pending_run":"make","last":"ls","cmd":"make","prompt":"password",)"
                          R"("owner":"claude","persistent":true})");
  // An empty list is written as [], not null, which matches the reader's demand for a sequence.
  EXPECT_EQ(result_list_json_text(std::vector<SessionInfo>{}), "[]");
  // Writes one record with a name and one without in the same list, so that both ways of writing a
  // list must agree on what they omit.
  EXPECT_EQ(json_to_compact_text(result_list_to_value(std::vector<SessionInfo>{info, full})),
            result_list_json_text(std::vector<SessionInfo>{info, full}));
}

TEST(SessionRecords, ScreenReader) {
  // `alt_screen` is required here, although Observation may leave it out. In the array form index
  // 7 is an optional field, so seven elements and eight elements both stop at index 8, the
  // required `screen`, and give the same length. 70000 is over the u16 limit of 65535.
  const ReadCase cases[] = {
      {R"({"session":"s","rows":1,"cols":2,"cursor_row":0,"cursor_col":0,"alt_screen":true,"state":"quiet","screen":"","x":0})",
       R"({"session":"s","rows":1,"cols":2,"cursor_row":0,"cursor_col":0,"alt_screen":true,"state":"quiet","screen":""})"},
      {R"({"session":"s","rows":1,"cols":2,"cursor_row":0,"cursor_col":0,"state":"quiet","screen":""})",
       "error: missing field `alt_screen`"},
      {R"(["s",1,2,0,0,false,"quiet",null,"x"])",
       R"({"session":"s","rows":1,"cols":2,"cursor_row":0,"cursor_col":0,"alt_screen":false,"state":"quiet","screen":"x"})"},
      {R"(["s",1,2,0,0,false,"quiet"])", "error: invalid length 8, expected struct ScreenSnapshot with 9 elements"},
      {R"(["s",1,2,0,0,false,"quiet",null])", "error: invalid length 8, expected struct ScreenSnapshot with 9 elements"},
      {R"(["s",1,2,0,0,false,"quiet",null,"x",1])", "error: invalid length 10, expected fewer elements in array"},
      {R"(["s",1,70000,0,0,false,"quiet",null,"x"])", "error: invalid value: integer `70000`, expected u16"},
      {"7", "error: invalid type: integer `7`, expected struct ScreenSnapshot"},
  };
  expect_reads<ScreenSnapshot>(cases);
}

TEST(SessionRecords, SessionListReader) {
  // The eight required members and nothing else, so the output equals the input. `cols` sits at
  // 65535, the largest value a u16 can hold.
  const std::string req = R"("id":"a","host":"h","created_at":"t","idle_secs":0,"state":"quiet","cols":65535,"rows":1,"transcript":"p")";
  const std::string req_out = R"({"id":"a","host":"h","created_at":"t","idle_secs":0,"state":"quiet","cols":65535,"rows":1,"transcript":"p"})";
  // `name` and `prompt` accept null as absent, but `last` is a plain text with a default and
  // refuses it. By position, nine elements reach `transcript`, the last required field, and that
  // is enough; sixteen are one more than the fifteen fields. `["a"]` reports length 2 because the
  // optional `name` at index 1 is passed over before `host` is missed.
  const ReadCase cases[] = {
      {"[{" + req + "}]", "[" + req_out + "]"},
      {"[{" + req + R"(,"name":null,"prompt":null,"more":{}}])", "[" + req_out + "]"},
      {"[{" + req + R"(,"last":null}])", "error: invalid type: null, expected a string"},
      {R"([{"id":"a","host":"h","created_at":"t","idle_secs":0,"state":"quiet","cols":70000,"rows":1,"transcript":"p"}])",
       "error: invalid value: integer `70000`, expected u16"},
      {R"([{"id":"a","host":"h"}])", "error: missing field `created_at`"},
      {R"([["a"]])", "error: invalid length 2, expected struct SessionInfo with 15 elements"},
      {R"([["a",null,"h","t",0,"quiet",1,2,"p"]])",
       R"([{"id":"a","host":"h","created_at":"t","idle_secs":0,"state":"quiet","cols":1,"rows":2,"transcript":"p"}])"},
      {R"([["a",null,"h","t",0,"quiet",1,2,"p",null,"","",null,"",false,0]])",
       "error: invalid length 16, expected fewer elements in array"},
      {R"([{"id":"a","host":"h","created_at":"t","idle_secs":0,"state":"Quiet","cols":1,"rows":1,"transcript":"p"}])",
       "error: unknown variant `Quiet`, expected one of `running`, `waiting_input`, `quiet`, `exited`, `disconnected`"},
      {R"([7])", "error: invalid type: integer `7`, expected struct SessionInfo"},
      {R"({})", "error: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::read_list_back<SessionInfo>(c.in), c.out) << c.in;
}

// The enumerator's number indexes the name table, so the names must stand in the same order as the
// enumerators; a reordering of just one of them shows up as a wrong name here.
std::string state_of(std::string_view json) {
  auto r = deserialize_session_state(*parse_json_value(json));
  if (!r) return "error: " + r.error().message;
  return std::string(json_enum_names(std::type_identity<SessionState>{})[static_cast<std::size_t>(*r)]);
}

TEST(SessionRecords, StateAndPromptReaders) {
  EXPECT_EQ(state_of(R"("waiting_input")"), "waiting_input");
  EXPECT_EQ(state_of(R"({"quiet":null})"), "quiet");
  // The content after the key must be null itself: neither true nor an empty object will do.
  EXPECT_EQ(state_of(R"({"quiet":true})"), "error: invalid type: boolean `true`, expected unit");
  EXPECT_EQ(state_of(R"({"quiet":{}})"), "error: invalid type: map, expected unit");
  // The unknown name is reported before the content 1 is looked at.
  EXPECT_EQ(state_of(R"({"nope":1})"),
            "error: unknown variant `nope`, expected one of `running`, `waiting_input`, `quiet`, `exited`, `disconnected`");
  EXPECT_EQ(state_of(R"("")"), "error: unknown variant ``, expected one of `running`, `waiting_input`, `quiet`, `exited`, `disconnected`");
  EXPECT_EQ(state_of("{}"), "error: invalid value: map, expected map with a single key");
  EXPECT_EQ(state_of("0"), "error: invalid type: integer `0`, expected string or map");
  EXPECT_EQ(state_of("null"), "error: invalid type: null, expected string or map");
  // Records can be read from arrays, but an enumeration cannot.
  EXPECT_EQ(state_of(R"(["quiet"])"), "error: invalid type: sequence, expected string or map");

  // null is a valid answer here and means no prompt, whereas deserialize_session_state refuses
  // null above.
  EXPECT_EQ(deserialize_optional_prompt_kind(JsonValue()).value(), std::nullopt);
  EXPECT_EQ(deserialize_optional_prompt_kind(JsonValue("pager")).value(), PromptKind::Pager);
  EXPECT_EQ(deserialize_optional_prompt_kind(JsonValue(1)).error().message, "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(prompt_kind_name(PromptKind::Confirm), "confirm");
}

TEST(SessionRecords, LookupByIdOrNameFollowsListOrder) {
  // "build" is the name of the first entry, the id of the second and the name of the third, so
  // list order, and not a preference for ids, must decide which is found.
  std::vector<SessionInfo> list{{.id = "x1", .name = "build"}, {.id = "build"}, {.id = "z", .name = "build"}};
  auto it = list.cbegin();
  const SessionInfo* first = find_session_by_id_or_name(it, list.cend(), "build");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "x1");
  // The search moves `it` past the entry it returned, so the same call carries on from there and
  // finds the second entry.
  const SessionInfo* second = find_session_by_id_or_name(it, list.cend(), "build");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, "build");
  // "x1" is in the list, but at index 0, which the iterator has already passed. Only "z" is left
  // to look at, so the result is null and `it` ends at cend().
  EXPECT_EQ(find_session_by_id_or_name(it, list.cend(), "x1"), nullptr);
  EXPECT_EQ(it, list.cend());
}

}  // namespace
}  // namespace pelk

// Result parts the client reads back, enumerations by name, and the error value's JSON forms.
#include "core/protocol/result_parts.h"

#include "core/json/schema.h"
#include "core/protocol/enums.h"
#include "core/protocol/error_json.h"

namespace pelk {
namespace {

// Parses the text, reads the record from the tree and writes it again, so one string checks both
// directions. A row that is not valid JSON gives "bad test input", which lacks the "error: "
// prefix and so cannot pass for a refusal by the reader.
template <class R>
std::string read_value(std::string_view text) {
  auto v = parse_json_value(text);
  if (!v) return "bad test input";
  auto r = from_json_value<R>(std::move(*v));
  if (!r) return "error: " + r.error().message;
  return to_json_text(*r);
}

TEST(ResultParts, TruncatedReadsObjectsAndArraysWithItsDefaults) {
  // `text`, `truncated` and `total_bytes` are required. The two byte counts default to 0 and are
  // written even then, while absent paths and `capture_error` are left out. A default covers
  // absence, not null: `saved_bytes` given as null is refused, but a null `full_output_path` is
  // fine. 3.0 is refused as a size just as 2.5 is, because the number's form counts and not its
  // value.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"text":"a","truncated":false,"total_bytes":1})",
       R"({"text":"a","truncated":false,"total_bytes":1,"saved_bytes":0,"dropped_bytes":0})"},
      {R"(["a",true,10])", R"({"text":"a","truncated":true,"total_bytes":10,"saved_bytes":0,"dropped_bytes":0})"},
      {R"({"text":"a","truncated":true,"total_bytes":9,"full_output_path":null,"x":[{}],"saved_bytes":5,)"
       R"("dropped_bytes":4,"partial_output_path":"/p","capture_error":"disk full"})",
       R"({"text":"a","truncated":true,"total_bytes":9,"saved_bytes":5,"dropped_bytes":4,"partial_output_path":"/p",)"
       R"("capture_error":"disk full"})"},
      {R"(["a",true])", "error: invalid length 2, expected struct Truncated with 8 elements"},
      {"[]", "error: invalid length 0, expected struct Truncated with 8 elements"},
      {R"(["a",true,1,null,0,0,null,null,1])", "error: invalid length 9, expected fewer elements in array"},
      {R"({"text":"a","truncated":true})", "error: missing field `total_bytes`"},
      {R"({"total_bytes":1})", "error: missing field `text`"},
      {R"({"text":"a","truncated":true,"total_bytes":-1})", "error: invalid value: integer `-1`, expected usize"},
      {R"({"text":"a","truncated":true,"total_bytes":2.5})", "error: invalid type: floating point `2.5`, expected usize"},
      {R"({"text":"a","truncated":true,"total_bytes":3.0})", "error: invalid type: floating point `3.0`, expected usize"},
      {R"({"text":"a","truncated":true,"total_bytes":1,"saved_bytes":null})", "error: invalid type: null, expected usize"},
      {R"("x")", "error: invalid type: string \"x\", expected struct Truncated"},
      {"7", "error: invalid type: integer `7`, expected struct Truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<Truncated>(c.in), c.out) << c.in;
}

TEST(ResultParts, FactsAndOsInfo) {
  // No field of Facts is required, so an empty object and an empty array both read as an empty
  // record; null is still no record at all.
  EXPECT_EQ(read_value<Facts>("{}"), "{}");
  EXPECT_EQ(read_value<Facts>("[]"), "{}");
  EXPECT_EQ(read_value<Facts>(R"({"os":"Linux","kernel":null,"utf8_locale":"C.UTF-8"})"),
            R"({"os":"Linux","utf8_locale":"C.UTF-8"})");
  EXPECT_EQ(read_value<Facts>(R"({"os":5})"), "error: invalid type: integer `5`, expected a string");
  // Elements are read in order before a surplus is noticed: ten numbers fail on the first one's
  // type, while ten nulls pass as absent fields and only then does the length fail.
  EXPECT_EQ(read_value<Facts>("[1,2,3,4,5,6,7,8,9,10]"), "error: invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_value<Facts>(R"([null,null,null,null,null,null,null,null,null,null])"),
            "error: invalid length 10, expected fewer elements in array");
  EXPECT_EQ(read_value<Facts>("null"), "error: invalid type: null, expected struct Facts");

  // `name` is optional and missing here, so the output has no such member. In the array form below
  // it holds the second place.
  EXPECT_EQ(read_value<OsInfo>(R"({"kind":"linux","kernel":"6.1","arch":"x86_64","hostname":"h","uptime_secs":5})"),
            R"({"kind":"linux","kernel":"6.1","arch":"x86_64","hostname":"h","uptime_secs":5})");
  EXPECT_EQ(read_value<OsInfo>(R"(["linux","Debian","6.1","x86_64","h",5])"),
            R"({"kind":"linux","name":"Debian","kernel":"6.1","arch":"x86_64","hostname":"h","uptime_secs":5})");
  // The reported length is the index where reading had to stop, not the size of the input. After
  // "linux" at index 0, the optional `name` at index 1 counts as absent, and the required `kernel`
  // at index 2 cannot be filled, hence 2 for a one-element array.
  EXPECT_EQ(read_value<OsInfo>(R"(["linux"])"), "error: invalid length 2, expected struct OsInfo with 6 elements");
  EXPECT_EQ(read_value<OsInfo>(R"({"kind":"linux","kernel":"6.1","arch":"x86_64","hostname":"h"})"),
            "error: missing field `uptime_secs`");
  EXPECT_EQ(read_value<OsInfo>(R"({"kind":"l","kernel":"k","arch":"a","hostname":"h","uptime_secs":-1})"),
            "error: invalid value: integer `-1`, expected u64");
}

TEST(ResultParts, ListsOfRecordsReadEveryElementOrFail) {
  // Elements may mix the two forms: the first is given by position, the second by member names.
  auto ok = list_from_json_value<Truncated>(*parse_json_value(R"([["a",false,1],{"text":"b","truncated":true,"total_bytes":2}])"));
  ASSERT_TRUE(ok);
  // Stops the test on a wrong size, because the next check indexes element 1.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].text, "b");
  EXPECT_TRUE(list_from_json_value<Truncated>(JsonValue::array())->empty());
  EXPECT_EQ(list_from_json_value<Truncated>(JsonValue::object()).error().message, "invalid type: map, expected a sequence");
  // One bad element fails the whole list, even after two good ones. The length in the message
  // belongs to the element `["c"]`, where `truncated` is missing at index 1, and not to the list.
  auto bad = list_from_json_value<Truncated>(*parse_json_value(R"([["a",false,1],["b",false,2],["c"]])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid length 1, expected struct Truncated with 8 elements");
  // Both elements come out as objects with their defaults written, whichever form they were read
  // from.
  EXPECT_EQ(json_to_compact_text(list_to_json_value(*ok)),
            R"([{"text":"a","truncated":false,"total_bytes":1,"saved_bytes":0,"dropped_bytes":0},)"
            R"({"text":"b","truncated":true,"total_bytes":2,"saved_bytes":0,"dropped_bytes":0}])");
}

// The value read is turned back into its name, so a passing row checks the reader and the name
// table against each other.
template <class E>
std::string enum_from(std::string_view text) {
  auto v = parse_json_value(text);
  JsonValueSource s(*v);
  auto e = read_json_enum<E>(s);
  if (!e) return "error: " + e.error().message;
  return std::string(json_enum_name(*e));
}

TEST(ResultParts, EnumerationsReadFromANameOrASingleKeyObject) {
  // In the object form the key names the value and its content must be null. No key and two keys
  // get the same message. The name is looked up before the content is read, so `{"bogus":1}`
  // reports the unknown name and not the 1. Names match by exact case, which is why `Running`
  // fails.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"("running")", "running"},
      {R"({"running":null})", "running"},
      {R"({"lost":null})", "lost"},
      {R"({"running":1})", "error: invalid type: integer `1`, expected unit"},
      {"{}", "error: invalid value: map, expected map with a single key"},
      {R"({"running":null,"lost":null})", "error: invalid value: map, expected map with a single key"},
      {"3", "error: invalid type: integer `3`, expected string or map"},
      {"null", "error: invalid type: null, expected string or map"},
      {R"("Running")", "error: unknown variant `Running`, expected one of `running`, `exited`, `killed`, `lost`"},
      {R"({"bogus":1})", "error: unknown variant `bogus`, expected one of `running`, `exited`, `killed`, `lost`"},
  };
  for (const auto& c : cases) EXPECT_EQ(enum_from<RunState>(c.in), c.out) << c.in;
  EXPECT_EQ(enum_from<Severity>(R"("fatal")"), "error: unknown variant `fatal`, expected one of `info`, `warning`, `critical`");
  EXPECT_EQ(enum_from<Severity>(R"({"critical":null})"), "critical");
  // Names of several words are written in lower case with underscores, unlike the enumerators.
  EXPECT_EQ(json_enum_name(SessionState::WaitingInput), "waiting_input");
  EXPECT_EQ(json_enum_name(PromptKind::Input), "input");
  EXPECT_EQ(json_enum_name(UpdatePhase::NotWritable), "not_writable");
}

TEST(ErrorJson, BothWritersLeaveAnAbsentHintOut) {
  // This error carries no hint, so the member must be missing from the output, not null. The text
  // writer and the tree builder are separate code, so the second check holds the tree to the text
  // just written.
  Error refused = error_exec_refused();
  std::string text;
  serialize_error(refused, text);
  EXPECT_EQ(text, R"({"code":"REMOTE","message":"server refused to execute the command"})");
  EXPECT_EQ(json_to_compact_text(error_to_value(refused)), text);
  // An empty hint is still a hint: it is written as "", which keeps it distinct from an absent
  // one.
  Error empty_hint = error_with_hint(error_usage("m"), "");
  std::string with_hint;
  serialize_error(empty_hint, with_hint);
  EXPECT_EQ(with_hint, R"({"code":"USAGE","message":"m","hint":""})");
  EXPECT_EQ(json_to_compact_text(error_to_value(empty_hint)), with_hint);
  EXPECT_EQ(json_to_compact_text(error_code_to_json_string(ErrorCode::HostKeyMismatch)), R"("HOST_KEY_MISMATCH")");
}

// Two layers are unwrapped in order: first whether decoding failed, then whether there is an error
// at all. The double dereference is valid only after both tests.
std::string error_outcome(Decoded<std::optional<Error>> r) {
  if (!r) return "error: " + r.error().message;
  if (!*r) return "none";
  std::string out;
  serialize_error(**r, out);
  return out;
}

TEST(ErrorJson, ReadsObjectsArraysAndNull) {
  const std::string all_codes =
      "one of `USAGE`, `NOT_FOUND`, `ALREADY_EXISTS`, `CONNECT`, `AUTH`, `HOST_KEY_MISMATCH`, `TIMEOUT`, `SECRET`, "
      "`REMOTE`, `SESSION_CLOSED`, `BUSY`, `DAEMON`, `IO`, `INTERNAL`";
  // null means no error and is not a failure. `hint` is optional, so two array elements are enough
  // and a null hint disappears on writing. For `{}` the missing `code` is reported, as it comes
  // before `message`.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"null", "none"},
      {R"({"code":"IO","message":"disk","hint":null,"extra":[1]})", R"({"code":"IO","message":"disk"})"},
      {R"(["AUTH","denied"])", R"({"code":"AUTH","message":"denied"})"},
      {R"(["AUTH","denied","h"])", R"({"code":"AUTH","message":"denied","hint":"h"})"},
      {R"({"code":{"BUSY":null},"message":"m"})", R"({"code":"BUSY","message":"m"})"},
      {R"({"message":"m"})", "error: missing field `code`"},
      {R"({"code":"IO"})", "error: missing field `message`"},
      {"{}", "error: missing field `code`"},
      {R"(["AUTH"])", "error: invalid length 1, expected struct Error with 3 elements"},
      {R"(["AUTH","d","h",1])", "error: invalid length 4, expected fewer elements in array"},
      {R"({"code":"usage","message":"m"})", "error: unknown variant `usage`, expected " + all_codes},
      {R"({"code":3,"message":"m"})", "error: invalid type: integer `3`, expected string or map"},
      {R"({"code":"IO","message":5})", "error: invalid type: integer `5`, expected a string"},
      {"true", "error: invalid type: boolean `true`, expected struct Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_outcome(error_from_value(*parse_json_value(c.in))), c.out) << c.in;

  // The lookup is by exact spelling: "SECRET" is found and "secret" is refused with the full list
  // of names.
  EXPECT_EQ(error_code_from_name_checked("SECRET"), ErrorCode::Secret);
  EXPECT_EQ(error_code_from_name_checked("secret").error().message, "unknown variant `secret`, expected " + all_codes);
}

TEST(ErrorJson, BufferedContentTakesTheCodeByNameOnly) {
  EXPECT_EQ(deserialize_error_code_from_content(R"("DAEMON")", std::nullopt), ErrorCode::Daemon);
  EXPECT_EQ(deserialize_error_code_from_content(R"({"SECRET":null})", std::nullopt), ErrorCode::Secret);
  // A number is no code, whatever its value: an index would read another build's kinds wrongly.
  EXPECT_EQ(deserialize_error_code_from_content("3", std::nullopt).error().message,
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(deserialize_error_code_from_content("14", std::nullopt).error().message,
            "invalid type: integer `14`, expected string or map");
  EXPECT_EQ(deserialize_error_code_from_content("-1", std::nullopt).error().message,
            "invalid type: integer `-1`, expected string or map");
  // Read from text, both members count although their keys are equal, so this is not a map with a
  // single key.
  EXPECT_EQ(deserialize_error_code_from_content(R"({"AUTH":null,"AUTH":null})", std::nullopt).error().message,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(deserialize_error_code_from_value(JsonValue(3)).error().message,
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(deserialize_error_code_from_value(*parse_json_value(R"({"AUTH":1})")).error().message,
            "invalid type: integer `1`, expected unit");

  // The error member of an answer, kept whole and read once the answer's form is known.
  auto buffered = JsonTextSource::buffered(R"({"code":"AUTH","message":"denied","message":"again"})", JsonPosition{1, 70});
  auto dup = read_json_error(buffered);
  ASSERT_FALSE(dup);
  // The position is the one handed to buffered(), not a place within the kept text: that text is
  // just 52 characters long, so column 70 cannot come from it.
  EXPECT_EQ(dup.error().text(), "duplicate field `message` at line 1 column 70");
  auto indexed = JsonTextSource::buffered(R"({"code":4,"message":"denied"})", std::nullopt);
  // Without a position handed in, the message stands alone. The code is refused as a number here
  // too, as it is from a tree.
  EXPECT_EQ(error_outcome(read_json_error(indexed)), "error: invalid type: integer `4`, expected string or map");
  auto longer = JsonTextSource::buffered(R"(["AUTH","d","h",1])", std::nullopt);
  // The same four elements get a different message from each source: a tree expects "fewer
  // elements in array", buffered text counts them against 3, and direct text below stops after the
  // third and reports trailing characters.
  EXPECT_EQ(error_outcome(read_json_error(longer)), "error: invalid length 4, expected 3 elements in sequence");
  JsonTextSource text(R"(["AUTH","d","h",1])");
  EXPECT_EQ(error_outcome(read_json_error(text)), "error: trailing characters");
}

TEST(JsonMaps, OrderedMapsWriteKeysSortedAndReadBackTheLaterValue) {
  struct Holder {
    std::map<std::string, std::string> algorithms;
    std::map<std::string, double> summary;
  };
  // Both fields are defaulted, so an object may leave either out; a field that is present must
  // still be a map, as the last check shows.
  JsonRecordSchema<Holder> schema = json_record<Holder>("Holder", {
      defaulted_field<&Holder::algorithms>("algorithms"),
      defaulted_field<&Holder::summary>("summary"),
  });
  // The keys are given as mac, kex, cipher and come out as cipher, kex, mac, because std::map
  // keeps them sorted. The empty `summary` is still written, as {}.
  Holder h{{{"mac", "hmac-sha2-256"}, {"kex", "curve25519-sha256"}, {"cipher", "aes"}}, {}};
  std::string out;
  write_json_record(out, schema, h);
  EXPECT_EQ(out, R"({"algorithms":{"cipher":"aes","kex":"curve25519-sha256","mac":"hmac-sha2-256"},"summary":{}})");
  EXPECT_EQ(json_to_compact_text(to_json_value(schema, h)), out);
  // `b` appears twice, with "1" and then "3", and the later value must win. The whole number 1 is
  // accepted for a double field, although integer fields refuse 1.0.
  JsonTextSource s(R"({"algorithms":{"b":"1","a":"2","b":"3"},"summary":{"cpu":1}})");
  auto back = read_json_record(s, schema);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->algorithms, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(back->summary.at("cpu"), 1.0);
  // An empty array does not stand in for an empty map.
  JsonTextSource bad(R"({"algorithms":[]})");
  EXPECT_EQ(read_json_record(bad, schema).error().message, "invalid type: sequence, expected a map");
}

TEST(JsonContent, KeptTextBecomesAValueTree) {
  // The second `b` replaces the array with 0 but keeps the first one's place, so `b` is still
  // written ahead of `a`.
  auto v = content_to_json_value(R"({"b":[1,-2,2.5,"x",null,true],"a":{},"b":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_to_compact_text(*v), R"({"b":0,"a":{}})");
}

}  // namespace
}  // namespace pelk

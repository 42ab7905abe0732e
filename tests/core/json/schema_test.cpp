/*
 * Checks that one record schema drives both writing and reading, and that three roads of reading
 * agree on results and error messages, apart from the differences pinned in the last two tests.
 * Sample and the Side nested in it supply required, optional and defaulted fields, some with a
 * rule for leaving them out. decode() picks the road, and outcome() turns its result into one
 * string, so a table can run the same input on each road.
 */
#include "core/json/schema.h"

#include <cmath>

namespace pelk {
namespace {

enum class Color { Red, Green, Blue };
// The names stand in the order of the enumerators, so both lists must change together. The array
// is static because the returned span only points at it.
std::span<const std::string_view> json_enum_names(std::type_identity<Color>) {
  static constexpr std::string_view kNames[] = {"red", "green", "blue"};
  return kNames;
}

struct Side {
  std::optional<std::string> host;
  std::string path;
  bool operator==(const Side&) const = default;
};
// Built once, on first use, and then handed out by reference. The order of the fields sets the
// written order and also the places in the array form: ["h","/p"] gives the host and then the
// path.
const JsonRecordSchema<Side>& json_schema_of(std::type_identity<Side>) {
  static const auto schema = json_record<Side>("Side", {
      optional_field<&Side::host>("host", kOmitNone),
      required_field<&Side::path>("path"),
  });
  return schema;
}

// The initializers are part of what is tested, since a defaulted field absent from the input keeps
// them. enter starts as true so that a lost default shows, as false would look the same as a
// zeroed member.
struct Sample {
  std::string name;
  std::optional<std::uint16_t> cols;
  bool enter = true;
  std::uint64_t count = 0;
  std::vector<std::string> tags;
  EnvPairs env;
  std::vector<Side> sides;
  Side where;
  Color color = Color::Red;
  double ratio = 0;
  std::int64_t delta = 0;
  bool flag = false;
  bool operator==(const Sample&) const = default;
};
const JsonRecordSchema<Sample>& json_schema_of(std::type_identity<Sample>) {
  // A field without an omit rule is written even when empty: cols as null, env and sides as [].
  // tags vanishes when empty and flag when false. kUsize makes the error messages for count speak
  // of usize.
  static const auto schema = json_record<Sample>("Sample", {
      required_field<&Sample::name>("name"),
      optional_field<&Sample::cols>("cols"),
      defaulted_field<&Sample::enter>("enter"),
      defaulted_field<&Sample::count>("count", kUsize),
      defaulted_field<&Sample::tags>("tags", kOmitEmpty),
      defaulted_field<&Sample::env>("env"),
      defaulted_field<&Sample::sides>("sides"),
      required_field<&Sample::where>("where"),
      defaulted_field<&Sample::color>("color"),
      defaulted_field<&Sample::ratio>("ratio"),
      defaulted_field<&Sample::delta>("delta"),
      defaulted_field<&Sample::flag>("flag", kOmitFalse),
  });
  return schema;
}

// Text reads directly from the input, Buffered reads text under a position given from outside, and
// Value parses a tree first and reads the record from that.
enum class Road { Text, Buffered, Value };

Decoded<Sample> decode(Road road, std::string_view text) {
  switch (road) {
    case Road::Text: return from_json_text<Sample>(text);
    case Road::Buffered: {
      auto s = JsonTextSource::buffered(text, JsonPosition{3, 9});
      return read_json_record<Sample>(s);
    }
    case Road::Value: {
      auto v = parse_json_value(text);
      // Malformed JSON stops here, before the schema plays any part.
      if (!v) return decode_fail(v.error());
      return from_json_value<Sample>(std::move(*v));
    }
  }
  // The three roads return inside the switch; this gives the function a result after it.
  return decode_fail(DecodeError{});
}

// Leaves the position out, as it differs between the roads, so that one expected message can serve
// all three. An unexpected success comes back as JSON text and shows up as a mismatch.
std::string outcome(Road road, std::string_view text) {
  auto r = decode(road, text);
  if (!r) return r.error().message;
  return to_json_text(*r);
}

constexpr Road kRoads[] = {Road::Text, Road::Buffered, Road::Value};

TEST(JsonSchema, WritesEveryFieldByItsRuleInDeclaredOrder) {
  Sample s;
  s.name = "n";
  s.where.path = "/w";
  EXPECT_EQ(to_json_text(s), R"({"name":"n","cols":null,"enter":true,"count":0,"env":[],"sides":[],)"
                             R"("where":{"path":"/w"},"color":"red","ratio":0.0,"delta":0})");
  s.cols = 80;
  s.tags = {"a"};
  s.sides = {Side{"h", "/p"}};
  s.color = Color::Blue;
  // NaN has no form in JSON and comes out as null.
  s.ratio = std::nan("");
  s.delta = -3;
  s.flag = true;
  std::string text = to_json_text(s);
  EXPECT_EQ(text, R"({"name":"n","cols":80,"enter":true,"count":0,"tags":["a"],"env":[],)"
                  R"("sides":[{"host":"h","path":"/p"}],"where":{"path":"/w"},"color":"blue","ratio":null,)"
                  R"("delta":-3,"flag":true})");
  // The value builder gives the same keys, order and omissions.
  EXPECT_EQ(json_to_compact_text(to_json_value(s)), text);
}

TEST(JsonSchema, FlatRecordsAlsoWriteThePrettyForm) {
  // A type declared inside a function can't be named at namespace scope, so it has no
  // json_schema_of overload. The schema is built here and passed to the writer and the reader by
  // hand.
  struct Status {
    Color phase = Color::Red;
    std::optional<std::string> target;
    std::uint64_t bytes_done = 0;
    std::optional<SystemTime> checked_at;
    SystemTime updated_at{};
  };
  auto schema = json_record<Status>("Status", {
      defaulted_field<&Status::phase>("phase"),
      optional_field<&Status::target>("target", kOmitNone),
      defaulted_field<&Status::bytes_done>("bytes_done"),
      optional_field<&Status::checked_at>("checked_at", kOmitNone),
      defaulted_field<&Status::updated_at>("updated_at"),
  });
  Status s;
  // 1500 ms after the epoch is written as 00:00:01.500Z. The empty target and checked_at must
  // leave no line behind in the pretty form.
  s.updated_at = SystemTime{} + std::chrono::milliseconds(1500);
  std::string out;
  write_json_record_pretty(out, schema, s);
  EXPECT_EQ(out, "{\n  \"phase\": \"red\",\n  \"bytes_done\": 0,\n  \"updated_at\": \"1970-01-01T00:00:01.500Z\"\n}");
  JsonTextSource back(out);
  auto r = read_json_record(back, schema);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->updated_at, s.updated_at);
  JsonTextSource bad(R"({"updated_at":"yesterday"})");
  EXPECT_EQ(read_json_record(bad, schema).error().message,
            "invalid value: string \"yesterday\", expected an RFC 3339 date-time");
}

TEST(JsonSchema, ReadsTheSameRecordOnEveryRoad) {
  // Puts the tolerant cases into one input: sides holds a record in array form and one in object
  // form, ratio is an integer read into a double, host is null, and an unknown member has nested
  // content.
  const std::string full = R"({"name":"n","cols":80,"enter":false,"count":7,"tags":["a","b"],"env":[["A","1"]],)"
                           R"("sides":[["h","/p"],{"path":"/q"}],"where":{"host":null,"path":"/w"},)"
                           R"("color":"green","ratio":2,"delta":-4,"flag":true,"unknown":{"x":[1,{}]}})";
  for (Road road : kRoads) {
    auto r = decode(road, full);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->cols, 80);
    EXPECT_FALSE(r->enter);
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->sides, (std::vector<Side>{Side{"h", "/p"}, Side{std::nullopt, "/q"}}));
    EXPECT_EQ(r->where, (Side{std::nullopt, "/w"}));
    EXPECT_EQ(r->color, Color::Green);
    EXPECT_EQ(r->ratio, 2.0);
    EXPECT_EQ(r->delta, -4);
    // Round trip through each road.
    EXPECT_EQ(decode(road, to_json_text(*r)), r);
  }
  // Defaults come from the member initializers; the array form may stop after the last required field.
  for (Road road : kRoads) {
    // These eight entries reach as far as where, the last required field. color and the fields
    // after it are left to their defaults.
    auto small = decode(road, R"(["n",null,true,0,[],[],[],{"path":"/w"}])");
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_TRUE(small->enter);
    EXPECT_EQ(small->color, Color::Red);
  }
}

TEST(JsonSchema, FaultsHaveTheSharedWordingOnEveryRoad) {
  // Faults surface in input order, and a missing field is reported only after them:
  // {"name":"n","cols":65536} lacks where too, yet cols is named. For a short array the length
  // reported is the index of the first required field without an entry, so ["n"] gives 7, the
  // place of where, and an empty array for where gives 1, the place of path.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {R"({"where":{"path":"/w"}})", "missing field `name`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","enter":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","cols":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"name":"n","cols":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"name":"n","count":1.0})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"name":"n","count":"5"})", "invalid type: string \"5\", expected usize"},
      {R"({"name":"n","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"n","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","env":["A=1"]})", "invalid type: string \"A=1\", expected a tuple of size 2"},
      {R"({"name":"n","env":[["A"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"name":"n","env":[[]]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"name":"n","where":"h:/p"})", "invalid type: string \"h:/p\", expected struct Side"},
      {R"({"name":"n","where":[]})", "invalid length 1, expected struct Side with 2 elements"},
      {R"({"name":"n","where":{"host":"h"}})", "missing field `path`"},
      {R"({"name":"n","color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"name":"n","delta":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"n","ratio":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"name":7,"where":5})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 0, expected struct Sample with 12 elements"},
      {R"(["n"])", "invalid length 7, expected struct Sample with 12 elements"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    // The road is printed as its number, from 0 for Text to 2 for Value.
    for (Road road : kRoads) EXPECT_EQ(outcome(road, c.in), c.error) << c.in << " road " << int(road);
  }
}

TEST(JsonSchema, RoadsDifferInRepeatedKeysOverLongArraysAndPositions) {
  // The text road notices the repeat at the closing quote of the second key, which is byte 30.
  // cols is null the first time, so even an empty value counts as given.
  const std::string dup = R"({"name":"a","cols":null,"cols":3,"where":{"path":"/"}})";
  EXPECT_EQ(decode(Road::Text, dup).error().text(), "duplicate field `cols` at line 1 column 30");
  EXPECT_EQ(decode(Road::Buffered, dup).error().text(), "duplicate field `cols` at line 3 column 9");
  // A value tree keeps one entry per key: the later value.
  EXPECT_EQ(decode(Road::Value, dup)->cols, 3);

  // Side has two fields and the array three entries. The text road finds more input where the
  // array should close and says only that, while the other two report the full length of 3. A
  // comma with nothing after it gets its own message on the text road.
  const std::string longer = R"({"name":"n","where":["h","/p","x"]})";
  EXPECT_EQ(outcome(Road::Text, longer), "trailing characters");
  EXPECT_EQ(outcome(Road::Buffered, longer), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(outcome(Road::Value, longer), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(outcome(Road::Text, R"({"name":"n","env":[["A","1","x"]]})"), "trailing characters");
  EXPECT_EQ(outcome(Road::Text, R"({"name":"n","where":["h","/p",]})"), "trailing comma");
  EXPECT_EQ(outcome(Road::Buffered, R"({"name":"n","where":{"path":"/"},"env":[["A","1","x"]]})"),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_FALSE(decode(Road::Value, R"({"name":"x","where":{"path":"/"}})").error().position.has_value());
}

TEST(JsonSchema, EnumerationsReadFromStringsAndSingleKeyObjects) {
  // The columns differ only for shapes that are neither a string nor an object with one key. The
  // text road then says just "expected value", while the value tree names what it found; buffered
  // text shares the tree's wording. A single key must name a variant and have null as its value.
  struct Case {
    std::string in;
    std::string text_road;
    std::string value_road;
  } cases[] = {
      {R"({"x":null})", "unknown variant `x`, expected one of `red`, `green`, `blue`",
       "unknown variant `x`, expected one of `red`, `green`, `blue`"},
      {R"({"green":null})", "ok", "ok"},
      {R"({"green":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {"{}", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"red":null,"blue":null})", "expected value", "invalid value: map, expected map with a single key"},
      {"3", "expected value", "invalid type: integer `3`, expected string or map"},
      {"null", "expected value", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    // name and where are supplied because they are required; without them the row that expects
    // "ok" would fail.
    std::string text = R"({"name":"n","where":{"path":"/"},"color":)" + c.in + "}";
    auto t = decode(Road::Text, text);
    EXPECT_EQ(t ? "ok" : t.error().message, c.text_road) << c.in;
    for (Road road : {Road::Buffered, Road::Value}) {
      auto v = decode(road, text);
      EXPECT_EQ(v ? "ok" : v.error().message, c.value_road) << c.in;
    }
  }
}

}  // namespace
}  // namespace pelk

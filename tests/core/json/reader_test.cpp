/*
 * Drives the JSON text reader through whole-value parsing, through skipping and capturing on a
 * stream, and through the wording used when an error quotes its input. Malformed text must give a
 * fixed message with line and column. Good text is written out again in compact form, so the
 * handling of numbers, escapes and repeated keys shows up in the comparison.
 */
#include <string>

#include "core/json/describe.h"
#include "core/json/parse.h"
#include "core/json/text_source.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace pelk {
namespace {

// Gives one string for either outcome, the error with its position or "ok: " followed by the
// compact text. The prefix keeps an unexpected success from looking like an error, and lets the
// tables of good and bad input share this helper.
std::string parse_error(std::string_view text) {
  auto v = parse_json_value(text);
  if (v) return "ok: " + json_to_compact_text(*v);
  return v.error().text();
}

TEST(JsonReader, SyntaxFaultsHaveFixedMessagesAndPositions) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n  \"a\" 1}", "expected `:` at line 2 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.error) << c.in;
}

TEST(JsonReader, ReadsValuesNumbersAndEscapes) {
  // Integers within u64 or i64 stay exact, and one step past either end turns them into floats. -0
  // becomes the integer 0, whereas -0.0 keeps its sign. 1E-400 sinks to 0.0, although 1e400 is
  // refused as out of range. A repeated key keeps its first place but takes the later value.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"( {"a" : [1, -2, 1.5, true, false, null, "x"]} )", R"({"a":[1,-2,1.5,true,false,null,"x"]})"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\u00e9\U0001F600\""},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1e3", "1000.0"},
      {"1E-400", "0.0"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), "ok: " + c.out) << c.in;

  auto v = parse_json_value("[5,-5,5.0]");
  ASSERT_TRUE(v);
  // The compact text can't show whether 5 is stored signed or unsigned, so the kinds are checked
  // on the values themselves.
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
}

TEST(JsonReader, NestingIsLimitedButSkippedValuesAreNot) {
  // 127 open arrays pass; the 128th is refused at column 128, the very byte that opens it.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(parse_error(ok).substr(0, 4), "ok: ");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");

  // A value skipped unread may nest deeper, and is walked without recursion.
  std::string huge = "{\"skip\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"k\":1}";
  JsonTextSource src(huge);
  ASSERT_TRUE(src.enter_object());
  auto key = src.next_key();
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE(src.skip());
  // A value kept for later counts against the limit.
  JsonTextSource again(huge);
  // Starts afresh on the same text, because src has already moved past the nested value.
  ASSERT_TRUE(again.enter_object());
  ASSERT_TRUE(again.next_key());
  auto kept = again.capture();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "recursion limit exceeded");
}

TEST(JsonReader, SkippedValuesAreStillCheckedForWellFormedness) {
  for (std::string bad : {R"({"x":[1,]})", R"({"x":{"a" 1}})", R"({"x":[1 2]})", R"({"x":"\q"})", R"({"x":tru})"}) {
    JsonTextSource src(bad);
    ASSERT_TRUE(src.enter_object());
    // Reading the key first puts the source in front of the faulty value, so the failure must come
    // from skip() itself.
    ASSERT_TRUE(src.next_key());
    EXPECT_FALSE(src.skip()) << bad;
  }
}

TEST(JsonReader, ErrorsQuoteReceivedTextEscapedAndCapped) {
  EXPECT_EQ(describe_string(R"(a"b\c)"), R"(string "a\"b\\c")");
  // The length 6 is given because the text contains a zero byte, where a plain literal would end.
  EXPECT_EQ(describe_string(std::string("\t\n\r\0\x1f\x7f", 6)), R"(string "\t\n\r\0\u{1f}\u{7f}")");
  std::string long_text(100, 'x');
  // 100 bytes are cut to 64, and the dots mark the cut.
  EXPECT_EQ(describe_string(long_text), "string \"" + std::string(64, 'x') + "...\"");
  // Cut on a character boundary.
  std::string wide;
  for (int i = 0; i < 31; ++i) wide += "\u00e9";  // two bytes each
  wide += "\u20ac";                                 // bytes 62 to 64
  // The 31 two-byte characters fill bytes 0 to 61, so a cut after 64 bytes would split the last
  // character. The echo falls back to 62 bytes.
  EXPECT_EQ(capped_echo(wide), wide.substr(0, 62) + "...");
  EXPECT_EQ(describe_number(JsonNumber::from_f64(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_number(JsonNumber::from_i64(-1)), "integer `-1`");
}

}  // namespace
}  // namespace pelk

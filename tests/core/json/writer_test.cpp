/*
 * Pins the exact text of the JSON writers: the functions that append single values, the compact
 * and the indented object writers, and the rendering of a whole value tree. The object writers
 * append to a string that the test owns and reads after close(). The forms fixed for single
 * strings and floats appear again in the object and tree tests, so a change to them shows in
 * several places.
 */
#include "core/json/writer.h"

#include <cmath>
#include <limits>

#include "core/json/value.h"

namespace pelk {
namespace {

using namespace std::chrono;

std::string str(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string flt(double v) {
  std::string out;
  append_json_float(out, v);
  return out;
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"日本 ü", "\"日本 ü\""},
      {"", R"("")"},
      // Bytes that are not UTF-8 would make text no reader takes back: they become U+FFFD.
      {"a\xff\"b", "\"a\uFFFD\\\"b\""},
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.out) << c.out;
}

TEST(JsonWriter, FloatsTakeTheShortestDigitsInTheFixedLayout) {
  // 1e-5 and 1e15 are spelled out, while 1e-6 and 1e16 take an exponent, with a plus sign when it
  // is positive. Whole numbers keep their .0, which marks them as floats for a reader.
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {2.5e100, "2.5e+100"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(flt(c.in), c.out) << c.out;
}

TEST(JsonWriter, IntegersAndDateTimes) {
  std::string out;
  append_json_u64(out, 0);
  out += ' ';
  append_json_u64(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  // The smallest i64 has no positive counterpart in its type, so a writer that merely negates it
  // would overflow.
  append_json_i64(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_json_i64(out, -1);
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 -1");

  SystemTime base = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  std::string t;
  // The fraction has six digits here, as 1500 microseconds are not whole milliseconds. A whole
  // second gets no fraction, and 250 ms gets three digits.
  append_json_datetime(t, base + microseconds{1500});
  append_json_datetime(t, base);
  append_json_datetime(t, base + milliseconds{250});
  EXPECT_EQ(t, R"("2026-03-04T05:06:07.001500Z""2026-03-04T05:06:07Z""2026-03-04T05:06:07.250Z")");
}

TEST(JsonWriter, ObjectWriterSeparatesEntriesAndWritesEmptyLists) {
  std::string out;
  JsonObjectWriter w(out);
  w.write_text("host", "h\"1");
  // An empty optional keeps its key and is written as null.
  w.write_optional_text("cwd", std::nullopt);
  w.write_bool("sudo", false);
  w.write_optional_u64("timeout_ms", 5);
  w.write_optional_i64("exit_code", -1);
  w.write_text_list("only", {});
  // Pairs are written as a list and not as an object, so the repeated name A survives with both
  // values in order.
  w.write_env_pairs("env", {{"A", "1"}, {"A", "2"}});
  w.write_env_pairs("env_secrets", {});
  w.write_float("load", std::nan(""));
  w.close();
  // Closing again must not add a second brace.
  w.close();
  EXPECT_EQ(out, R"({"host":"h\"1","cwd":null,"sudo":false,"timeout_ms":5,"exit_code":-1,"only":[],)"
                 R"("env":[["A","1"],["A","2"]],"env_secrets":[],"load":null})");

  std::string empty;
  auto e = JsonObjectWriter::empty(empty);
  e.close();
  EXPECT_EQ(empty, "{}");
  std::string opened;
  JsonObjectWriter o(opened);
  o.close();
  EXPECT_EQ(opened, "{}");
}

TEST(JsonWriter, PrettyFormIndentsByTwoSpaces) {
  std::string out;
  PrettyJsonObjectWriter w(out);
  w.write_text("phase", "idle");
  // The comma operator closes the writer before out is read, so the comparison sees the finished
  // text.
  EXPECT_EQ((w.close(), out), "{\n  \"phase\": \"idle\"\n}");

  std::string nested;
  PrettyJsonObjectWriter n(nested);
  n.write_u64("bytes_done", 3);
  // close() ends the innermost open level, so each open_object() needs its own close() before the
  // outer object gets one. An object without entries stays {} on one line.
  n.open_object("installed");
  n.write_optional_text("hint", std::nullopt);
  n.close();
  n.open_object("empty");
  n.close();
  n.close();
  EXPECT_EQ(nested, "{\n  \"bytes_done\": 3,\n  \"installed\": {\n    \"hint\": null\n  },\n  \"empty\": {}\n}");

  std::string bare;
  PrettyJsonObjectWriter b(bare);
  b.close();
  EXPECT_EQ(bare, "{}");
}

TEST(JsonWriter, ValuesKeepInsertionOrderAndUseTheFloatLayout) {
  JsonValue v = JsonValue::object();
  v["z"] = 1;
  v["a"] = JsonValue::array({1.0, -2, "x\n", nullptr, true, 1e16});
  v["m"] = JsonValue::object();
  v["z"] = 2;  // replaced in place
  EXPECT_EQ(json_to_compact_text(v), R"({"z":2,"a":[1.0,-2,"x\n",null,true,1e+16],"m":{}})");
  EXPECT_EQ(json_to_compact_text(JsonValue::array()), "[]");
  EXPECT_EQ(json_to_compact_text(JsonValue(std::nan(""))), "null");
}

TEST(JsonWriter, DeepValuesAreWrittenWithoutRecursion) {
  // A writer that called itself for each level could run out of stack at this depth.
  constexpr int kDepth = 200000;
  JsonValue root = JsonValue::array();
  JsonValue* cur = &root;
  // cur points at the innermost array. An array gets its single child before cur moves into it and
  // is not touched again, so the pointer stays valid.
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(JsonValue::array());
    cur = &cur->back();
  }
  std::string text = json_to_compact_text(root);
  // The root and its 200,000 descendants have two brackets each, 400,002 characters in all.
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace pelk

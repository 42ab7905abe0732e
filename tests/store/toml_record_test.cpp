/*
 * Checks the path from TOML text to a typed record and the wording of errors along it. A document
 * is parsed, its `r` value is read through a field table and a shape, and a failure from either
 * step can be formatted against the same source text to gain a line, a column and an excerpt.
 * Helpers run that path and reduce the outcome to a record or a string, so that cases stay plain
 * tables of input and expected text. The rest covers key order and the readers for string lists
 * and maps.
 */
#include "store/toml_record.h"

#include "core/text/utf8.h"

namespace pelk {
namespace {

struct Rule {
  std::string pattern, reply;
  bool enter = true;
  std::optional<std::uint16_t> port;
};

// The order is part of the format: an array's elements go to these entries by position, so in
// `['p', 'q', false, 2222]` the fourth one sets the port.
const TomlField<Rule> kRuleFields[] = {
    {"pattern", [](Rule& r, const toml::node& v) { return toml_set(r.pattern, toml_read_string(v)); }},
    {"reply", [](Rule& r, const toml::node& v) { return toml_set(r.reply, toml_read_string(v)); }},
    {"enter", [](Rule& r, const toml::node& v) { return toml_set(r.enter, toml_read_bool(v)); }},
    {"port", [](Rule& r, const toml::node& v) { return toml_set(r.port, toml_read_u16(v)); }},
};
// An array needs enough elements to cover the required fields, so two pass and one fails. The
// expectation text is printed as it stands, which is why that failure still speaks of 4 elements.
const TomlRecordShape kRule{.name = "struct Rule",
                            .required = {"pattern", "reply"},
                            .positional = true,
                            .length_expectation = "struct Rule with 4 elements"};

// Reads the value of `r` in `doc` as a Rule; returns the record or the error message.
std::variant<Rule, std::string> read(const std::string& doc) {
  auto table = toml_parse_document(doc);
  if (!table) return "parse: " + table.error().message;
  // `get` returns null for an absent key, so a document passed here must define `r` at its root.
  auto r = toml_read_record<Rule>(*table->get("r"), kRuleFields, kRule);
  if (!r) return r.error().message;
  return *r;
}

std::string message(const std::string& doc) {
  auto r = read(doc);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "ok";
}

TEST(TomlRecord, MessagesNameTheFieldAndTheValueFound) {
  struct Case {
    std::string doc, expected;
  };
  // A value of the wrong kind is an "invalid type", and an integer outside the u16 range an
  // "invalid value"; the string "22" is not converted. A date counts as a map, so as a whole
  // record it fails for its missing `pattern`. Unknown keys and surplus array elements are
  // ignored.
  const Case cases[] = {
      {"r = { pattern = 'a', reply = 'b' }", "ok"},
      {"r = { reply = 'b' }", "missing field `pattern`"},
      {"r = { }", "missing field `pattern`"},
      {"r = { pattern = 'a' }", "missing field `reply`"},
      {"r = { pattern = 'a', reply = 'b', unknown = [1, {x = 2}] }", "ok"},
      {"r = { pattern = 22, reply = 'b' }", "invalid type: integer `22`, expected a string"},
      {"r = { pattern = 'a', reply = 'b', port = \"22\" }", "invalid type: string \"22\", expected u16"},
      {"r = { pattern = 'a', reply = 'b', port = 65536 }", "invalid value: integer `65536`, expected u16"},
      {"r = { pattern = 'a', reply = 'b', port = -1 }", "invalid value: integer `-1`, expected u16"},
      {"r = { pattern = 'a', reply = 'b', enter = 1 }", "invalid type: integer `1`, expected a boolean"},
      {"r = { pattern = 1.0, reply = 'b' }", "invalid type: floating point `1.0`, expected a string"},
      {"r = { pattern = [], reply = 'b' }", "invalid type: sequence, expected a string"},
      {"r = { pattern = 1979-05-27, reply = 'b' }", "invalid type: map, expected a string"},
      {"r = 'x\"y'", "invalid type: string \"x\\\"y\", expected struct Rule"},
      {"r = 1979-05-27", "missing field `pattern`"},
      {"r = ['a', 'b']", "ok"},
      {"r = ['a']", "invalid length 1, expected struct Rule with 4 elements"},
      {"r = ['a', 'b', false, 2, 'extra']", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.doc), c.expected) << c.doc;
}

TEST(TomlRecord, DefaultsStayForAbsentKeysAndPositionalReadsInFieldOrder) {
  auto r = std::get<Rule>(read("r = ['p', 'q', false, 2222]"));
  EXPECT_EQ(r.pattern, "p");
  EXPECT_EQ(r.reply, "q");
  EXPECT_FALSE(r.enter);
  EXPECT_EQ(r.port, 2222);
  auto d = std::get<Rule>(read("r = { reply = 'q', pattern = 'p' }"));
  EXPECT_TRUE(d.enter);
  EXPECT_FALSE(d.port);
}

TEST(TomlRecord, KeysComeBackInFileOrder) {
  // A toml++ table iterates in sorted key order, which would give alpha, arr, beta, mid, zeta. The
  // keys are chosen so that this differs from file order. Nested `x` is not listed.
  auto table = toml_parse_document("zeta = 1\nalpha = 2\n[mid]\nx = 1\n[[arr]]\n[beta]\n");
  ASSERT_TRUE(table);
  std::vector<std::string_view> names;
  for (auto& [k, v] : toml_keys_in_file_order(*table)) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string_view>{"zeta", "alpha", "mid", "arr", "beta"}));
}

TEST(TomlRecord, ErrorsShowLineColumnAndTheLine) {
  std::string doc = "a = 1\nr = { pattern = 'a', reply = 'b', port = \"22\" }\n";
  auto table = toml_parse_document(doc);
  auto r = toml_read_record<Rule>(*table->get("r"), kRuleFields, kRule);
  ASSERT_FALSE(r);
  // The column is one-based and marks the start of the value: `port` begins at 35, and `port = `
  // takes seven characters, which puts the quote at 42.
  EXPECT_EQ(toml_format_error(r.error(), doc),
            "TOML parse error at line 2, column 42 of `r = { pattern = 'a', reply = 'b', port = \"22\" }`: invalid type: "
            "string \"22\", expected u16");
  auto bad = toml_parse_document("x = = 1\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(toml_format_error(bad.error(), "x = = 1\n").starts_with("TOML parse error at line 1, column "));
}

// The error of a document as the stores show it: the parser's, else the record reader's.
std::string formatted_error(const std::string& doc) {
  auto table = toml_parse_document(doc);
  if (!table) return toml_format_error(table.error(), doc);
  auto r = toml_read_record<Rule>(*table->get("r"), kRuleFields, kRule);
  if (!r) return toml_format_error(r.error(), doc);
  return "read";
}

// A line of megabytes is quoted as a short window around the fault, cut on character boundaries
// with its controls escaped, all on one line; the position is the whole line's.
TEST(TomlRecord, ErrorsQuoteAShortWindowOfTheirLine) {
  const std::size_t mb = 1 << 20;
  std::string controls;
  // Alternates the bytes 0x01 and 0x1b. TOML forbids both raw in a string, so this document fails
  // in the parser, at the first byte after the quote in column 17.
  for (std::size_t i = 0; controls.size() < 2 * mb; ++i) controls += static_cast<char>(i % 2 ? 0x1b : 0x01);
  std::string short_lines;
  for (int i = 0; i < 999; ++i) short_lines += "# line\n";
  struct Case {
    const char* name;
    std::string doc;
    std::string position;  // "line L, column C"
    std::string at_fault;  // what the excerpt shows from the fault on
  };
  std::string e_acute;
  for (std::size_t i = 0; i < mb; ++i) e_acute += "é";
  // Columns count characters, not bytes. With a one-character pattern the port value sits at
  // column 42, so n characters put it at n + 41; the accented text has 1 << 20 characters in twice
  // as many bytes and still gives mb + 41.
  const Case cases[] = {
      {"the fault far along a line of 2 MB", "r = { pattern = '" + std::string(2 * mb, 'a') + "', reply = 'b', port = \"22\" }\n",
       "line 1, column " + std::to_string(2 * mb + 41), "\"22\" }"},
      {"two-byte characters before the fault", "r = { pattern = '" + e_acute + "', reply = 'b', port = \"22\" }\n",
       "line 1, column " + std::to_string(mb + 41), "\"22\" }"},
      {"controls and escapes in the line", "r = { pattern = '" + controls + "', reply = 'b', port = \"22\" }\n",
       "line 1, column 18", "\\x01\\e\\x01"},
      {"a value of 2 MB quoted by the message", "r = { pattern = 'a', reply = 'b', port = '" + std::string(2 * mb, 'p') + "' }\n",
       "line 1, column 42", "'pppp"},
      {"the thousandth line", short_lines + "r = { pattern = 'a', reply = 'b', port = \"22\" }\n", "line 1000, column 42",
       "\"22\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = formatted_error(c.doc);
    // The limit covers the message as well as the excerpt, so a 2 MB value quoted by the message
    // has to be shortened too.
    EXPECT_LE(e.size(), 1024u) << e.substr(0, 400);
    // Fails if the window is cut between the two bytes of an accented letter.
    EXPECT_TRUE(utf8::is_valid(e));
    const std::string head = "TOML parse error at " + c.position + " of `";
    ASSERT_TRUE(e.starts_with(head)) << e.substr(0, 400);
    EXPECT_EQ(e.find('\n'), std::string::npos) << e.substr(0, 400);
    // The excerpt runs up to the first backtick, colon and space after the head, so the case
    // documents must not contain that sequence.
    const std::string excerpt = e.substr(head.size(), e.find("`: ", head.size()) - head.size());
    EXPECT_LE(excerpt.size(), 400u) << excerpt;
    EXPECT_NE(excerpt.find(c.at_fault), std::string::npos) << excerpt;
    EXPECT_EQ(excerpt.find('\x1b'), std::string::npos);
  }
}

TEST(TomlRecord, ListsAndMapsCheckEveryElement) {
  auto t = toml_parse_document("l = ['a', 2]\nm = { b = 'x', a = 'y' }\nn = { a = 1 }\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(toml_read_string_list(*t->get("l")).error().message, "invalid type: integer `2`, expected a string");
  auto m = toml_read_string_map(*t->get("m"));
  ASSERT_TRUE(m);
  // The map is ordered by key, so `a` comes first although `b` is written first.
  EXPECT_EQ(m->begin()->first, "a");
  EXPECT_EQ(toml_read_string_map(*t->get("n")).error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(toml_read_string_map(*t->get("l")).error().message, "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace pelk

/*
 * Pins the exact text the TOML writer emits and checks that strings survive a parse by toml++.
 * Strings and keys are tested alone, then fields and tables are written into a document whose
 * `finish` returns the text. The document may emit tables later than they were written, because a
 * key line placed after a table header would belong to that table.
 */
#include "store/toml_writer.h"

#include <toml++/toml.h>

#include "store/host.h"

namespace pelk {
namespace {

// Every text form must read back as the same text.
std::string round_trip(const std::string& text) {
  auto doc = toml::parse("v = " + toml_string(text) + "\n");
  // The view points into `doc`, which ends with this function, so the text is copied out.
  return std::string(*doc["v"].value<std::string_view>());
}

TEST(TomlWriter, StringFormFollowsContent) {
  struct Case {
    std::string text, written;
  };
  // Double quotes are the default, and single quotes avoid escaping a `"` or a backslash. Triple
  // quotes serve line breaks and mixed quotes, and escapes remain for text that no raw form can
  // hold, such as one with both triple quotes.
  const Case cases[] = {
      {"web1", "\"web1\""},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"C:\\Keys\\id", "'C:\\Keys\\id'"},
      {"tab\there", "\"tab\there\""},
      {"a\rb", "\"a\\rb\""},
      {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
      {"line1\nline2", "\"\"\"\nline1\nline2\"\"\""},
      {"it's\\\nx", "'''\nit's\\\nx'''"},
      {"it's \\ \"q\"", "'''it's \\ \"q\"'''"},
      {"\"\"\" and '''\\", "\"\\\"\\\"\\\" and '''\\\\\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_string(c.text), c.written) << c.text;
    EXPECT_EQ(round_trip(c.text), c.text) << c.written;
  }
}

TEST(TomlWriter, EveryAwkwardTextReadsBack) {
  // TOML drops a line break right after an opening triple quote, so "\nlead" would lose its first
  // character unless the writer added one.
  const std::string texts[] = {"\n",        "\nlead",      "a\"",     "a'",      "'''",      "\"\"\"\n",
                               "x\r\ny",    "\\\n'''\"",   "\x1b[1m", "''\n\"\"", "end\"\"",  "end''\n\"",
                               "q'\n\x01",  "\"\"\"'''\\", "\"a'", "'a\"\n'", "\"\"x'\"\""};
  for (const auto& t : texts) EXPECT_EQ(round_trip(t), t) << toml_string(t);
}

TEST(TomlWriter, KeysAreBareOrQuoted) {
  EXPECT_EQ(toml_key("kexalgorithms"), "kexalgorithms");
  EXPECT_EQ(toml_key("a-b_9"), "a-b_9");
  // Left bare, `a.b` would be a dotted key, meaning `b` inside table `a`.
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
  EXPECT_EQ(toml_key("say\"x"), "'say\"x'");
  // Keys can't use triple quotes, so an apostrophe together with a backslash needs escapes.
  EXPECT_EQ(toml_key("it's\\"), "\"it's\\\\\"");
  EXPECT_EQ(toml_key(""), "\"\"");
}

TEST(TomlWriter, ListsTakeOneLinePerElementFromTwoOn) {
  TomlDocument doc;
  const std::vector<std::string> none, one{"a"}, two{"a", "b"};
  toml_write_text_list_field(doc, "none", none);
  toml_write_text_list_field(doc, "one", one);
  toml_write_text_list_field(doc, "two", two);
  EXPECT_EQ(doc.finish(), "none = []\none = [\"a\"]\ntwo = [\n    \"a\",\n    \"b\",\n]\n");

  TomlDocument flat(false);
  toml_write_text_list_field(flat, "two", two);
  EXPECT_EQ(flat.finish(), "two = [\"a\", \"b\"]\n");
}

TEST(TomlWriter, SubTablesFollowTheirParentsLines) {
  TomlDocument doc;
  doc.open_array_element("hosts");
  toml_write_text_field(doc, "alias", "a");
  toml_write_facts_table(doc, Facts{.os = "Linux"});
  // Written after the facts table but emitted before its header, so that `note` stays a key of the
  // host.
  toml_write_optional_text_field(doc, "note", std::string("after facts"));
  toml_write_algorithms_table(doc, {{"macs", "-hmac-sha1"}});
  doc.close_table();
  doc.open_array_element("hosts");
  toml_write_text_field(doc, "alias", "b");
  // Empty facts still write their header, while `nullopt` writes nothing, which keeps the two
  // apart in the file.
  toml_write_facts_table(doc, Facts{});
  toml_write_facts_table(doc, std::nullopt);
  doc.close_table();
  EXPECT_EQ(doc.finish(),
            "[[hosts]]\nalias = \"a\"\nnote = \"after facts\"\n\n[hosts.facts]\nos = \"Linux\"\n\n"
            "[hosts.algorithms]\nmacs = \"-hmac-sha1\"\n\n[[hosts]]\nalias = \"b\"\n\n[hosts.facts]\n");
}

TEST(TomlWriter, RespondersComeAfterEveryRootSetting) {
  TomlDocument none;
  toml_write_u64_field(none, "a", 1);
  // With no rules this is an ordinary key and keeps its place among the settings. With rules, the
  // `[[responders]]` tables wait until the root keys are out, or `update_channel` would land in
  // the last responder.
  responders_to_toml(none, {});
  toml_write_bool_field(none, "z", false);
  EXPECT_EQ(none.finish(), "a = 1\nresponders = []\nz = false\n");

  TomlDocument doc;
  toml_write_u16_field(doc, "session_cols", 200);
  const TomlResponderRow rules[] = {{"(?i)continue\\?", "y", true}, {"Password:", "", false}};
  responders_to_toml(doc, rules);
  toml_write_text_field(doc, "update_channel", "stable");
  EXPECT_EQ(doc.finish(),
            "session_cols = 200\nupdate_channel = \"stable\"\n\n[[responders]]\npattern = '(?i)continue\\?'\n"
            "reply = \"y\"\nenter = true\n\n[[responders]]\npattern = \"Password:\"\nreply = \"\"\nenter = false\n");
}

}  // namespace
}  // namespace pelk

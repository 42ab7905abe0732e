/*
 * Feeds comma-separated key lists to parse_key_names and compares the bytes made for each key
 * press, or the exact error. One table holds lists that parse, the other lists that are refused
 * with a usage error. Each test ends with a check outside its table: the cap on repeats, then the
 * hint.
 */
#include "engine/session/keys.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

struct KeyCase {
  const char* keys;
  // Switches the plain arrows: down is ESC [ B when false and ESC O B when true. With a modifier
  // the flag changes nothing, as ctrl-left shows.
  bool app_cursor;
  // One entry per key press, so down*3 gives three and down*0 none.
  std::vector<std::string> bytes;
};

TEST(KeyNames, GiveTheBytesATerminalKeyboardSends) {
  const KeyCase cases[] = {
      {"down*3", false, {"\x1b[B", "\x1b[B", "\x1b[B"}},
      {"down*3", true, {"\x1bOB", "\x1bOB", "\x1bOB"}},
      {"down*0", false, {}},
      {"a*3", false, {"a", "a", "a"}},
      {"*", false, {"*"}},
      {"q,G", false, {"q", "G"}},
      {"Q", false, {"Q"}},
      {"ALT-X", false, {"\x1bx"}},
      {"\\,", false, {","}},
      {"comma", false, {","}},
      {"alt-\\,", false, {"\x1b,"}},
      {"ctrl-c,C-c", false, {"\x03", "\x03"}},
      {"ctrl-shift-end", false, {"\x1b[1;6F"}},
      {"ctrl-left,shift-up,alt-right", false, {"\x1b[1;5D", "\x1b[1;2A", "\x1b[1;3C"}},
      {"ctrl-left", true, {"\x1b[1;5D"}},
      {"shift-tab", false, {"\x1b[Z"}},
      {" enter , , tab ", false, {"\r", "\t"}},
      {"Enter,PgUp,f5,f12", false, {"\r", "\x1b[5~", "\x1b[15~", "\x1b[24~"}},
      {"ctrl-space,ctrl-[", false, {std::string("\0", 1), "\x1b"}},
      {"é", false, {"é"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto got = parse_key_names(c.keys, c.app_cursor);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.bytes);
  }
  // A repeat over 1000 is cut to 1000, not refused.
  auto many = parse_key_names("down*5000", false);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 1000u);
}

TEST(KeyNames, RefuseUnknownNamesAndHugeRepeats) {
  // An unknown name is quoted without its blanks and repeat: "enter, Nope*2" reports 'Nope'.
  const std::pair<const char*, const char*> cases[] = {
      {"*3", "unknown key '*3'"},
      {"down*", "unknown key 'down*'"},
      {"ctrl-1", "unknown key 'ctrl-1'"},
      {"meta-x", "unknown key 'meta-x'"},
      {"shift-f5", "unknown key 'shift-f5'"},
      {"enter, Nope*2", "unknown key 'Nope'"},
      {"down*99999999999999999999", "bad repeat in key 'down*99999999999999999999'"},
  };
  for (const auto& [keys, message] : cases) {
    SCOPED_TRACE(keys);
    auto got = parse_key_names(keys, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ErrorCode::Usage);
    EXPECT_EQ(got.error().message, message);
  }
  EXPECT_TRUE(parse_key_names("nope", false).error().hint->starts_with("keys: any single character"));
}

}  // namespace
}  // namespace pelk

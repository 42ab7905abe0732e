/*
 * Checks the search for loops among jump hosts and the quoting of values and commands for an
 * OpenSSH client config. The loop tests go through walk, which answers find_jump_cycle from a map
 * and records each name asked for, so that both the result and the lookups can be checked. The
 * quoting tests are tables with one assertion per row.
 */
#include "store/jump_cycle.h"

#include <map>

#include "store/ssh_config_quote.h"

namespace pelk {
namespace {

struct Walk {
  std::optional<std::vector<std::string>> cycle;
  std::vector<std::string> looked_up;
};

Walk walk(const std::map<std::string, std::string>& jumps, const std::string& from) {
  Walk w;
  // The lambda holds w and jumps by reference, so it must not outlive walk. A name missing from
  // the map ends its branch.
  JumpLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    w.looked_up.emplace_back(name);
    auto it = jumps.find(std::string(name));
    if (it == jumps.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> chain;
  w.cycle = find_jump_cycle(from, lookup, chain);
  return w;
}

using Names = std::vector<std::string>;

TEST(JumpCycle, FindsLoopsDepthFirst) {
  struct Case {
    std::map<std::string, std::string> jumps;
    std::optional<Names> cycle;
  };
  // With "b,c" the dead end b drops out of the reported path a, c, a, while a lead-in to a later
  // loop stays: a, b, c, b. Names differ by case, so A -> a alone is no loop.
  const Case cases[] = {
      {{{"a", "a"}}, Names{"a", "a"}},
      {{{"a", "b"}, {"b", "c"}, {"c", "b"}}, Names{"a", "b", "c", "b"}},
      {{{"a", "b,c"}, {"c", "a"}}, Names{"a", "c", "a"}},
      {{{"a", " b , , c "}}, std::nullopt},
      {{{"A", "a"}}, std::nullopt},
      {{{"A", "a"}, {"a", "A"}}, Names{"A", "a", "A"}},
      {{{"a", "root@bastion:22"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto w = walk(c.jumps, c.jumps.begin()->first == "A" ? "A" : "a");
    EXPECT_EQ(w.cycle, c.cycle);
  }
  EXPECT_EQ(walk({{"a", " b , , c "}}, "a").looked_up, (Names{"a", "b", "c"}));
  EXPECT_EQ(jump_cycle_message({"a", "b", "a"}), "jump host cycle: a -> b -> a");
}

TEST(JumpCycle, LongChainsStopAtTheDepthLimit) {
  std::map<std::string, std::string> jumps;
  // The chain runs from h0 to h19, but only h0 to h16 are looked up: 17 names.
  for (int i = 0; i < 19; ++i) jumps["h" + std::to_string(i)] = "h" + std::to_string(i + 1);
  auto w = walk(jumps, "h0");
  EXPECT_FALSE(w.cycle);
  EXPECT_EQ(w.looked_up.size(), 17u);

  // A loop that closes exactly at the limit is still found.
  std::map<std::string, std::string> loop;
  for (int i = 0; i < 16; ++i) loop["h" + std::to_string(i)] = "h" + std::to_string(i + 1);
  // h16 is the 17th and last name looked up. Its answer h0 closes the path: 17 names plus the
  // repeated h0 make 18.
  loop["h16"] = "h0";
  auto found = walk(loop, "h0");
  ASSERT_TRUE(found.cycle);
  EXPECT_EQ(found.cycle->size(), 18u);
}

TEST(SshConfigQuote, QuotesBlanksAndCommentSignsAndEscapesQuotes) {
  struct Case {
    std::string value, quoted;
  };
  // A final backslash is doubled, which in a quoted value keeps it from escaping the closing
  // quote; a leading pair becomes three. An equals sign calls for quotes only at the front.
  const Case cases[] = {
      {"C:/Program Files/key", "\"C:/Program Files/key\""},
      {"plain", "plain"},
      {"", ""},
      {"id#1", "\"id#1\""},
      {"tab\tx", "\"tab\tx\""},
      {"nbsp\u00a0x", "\"nbsp\u00a0x\""},
      {"say \"x\"", "\"say \\\"x\\\"\""},
      {"q\"dir/key", "\"q\\\"dir/key\""},
      {"it's", "\"it's\""},
      {"=eq", "\"=eq\""},
      {"a=b", "a=b"},
      {"C:\\Users\\me\\.ssh\\id", "C:\\Users\\me\\.ssh\\id"},
      {"\\\\server\\k", "\\\\\\server\\k"},
      {"C:\\dir\\", "C:\\dir\\\\"},
      {"C:\\My Keys\\", "\"C:\\My Keys\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_ssh_config_value(c.value), c.quoted) << c.value;
  for (std::string_view bad : {"line\nbreak", "cr\rx", "esc\x1b"}) EXPECT_FALSE(fits_ssh_config_line(bad)) << bad;
  EXPECT_TRUE(fits_ssh_config_line("tab\tand \u00e9"));
}

TEST(SshConfigQuote, CommandsWhoseQuotesOpenSshCannotClose) {
  struct Case {
    std::string command;
    bool closes;
  };
  // An apostrophe inside double quotes is plain text, and so is one after #. A backslash escapes a
  // quote even inside single quotes, unlike in a POSIX shell, so 'a\'b' closes.
  const Case cases[] = {
      {"nc %h %p", true},
      {"sh -c \"nc %h %p\"", true},
      {"ssh -W '%h:%p' gw", true},
      {"sh -c \"it's\"", true},
      {"echo \\\"", true},
      {"echo \"open", false},
      {"echo it's", false},
      {"echo 'a\\'b'", true},
      {"echo x # it's a comment", true},
  };
  for (const auto& c : cases) EXPECT_EQ(openssh_quotes_close(c.command), c.closes) << c.command;
}

}  // namespace
}  // namespace pelk

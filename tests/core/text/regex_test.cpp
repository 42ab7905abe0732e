#include "core/text/regex.h"

namespace pelk {
namespace {

TEST(Regex, UnicodeClassesDollarAtEndAndInlineFlags) {
  struct Case {
    std::string pattern, subject;
    bool match;
  };
  const Case cases[] = {
      {R"(^\w+$)", "héllo", true},           // \w knows letters beyond ASCII
      {R"(\bwörld\b)", "hello wörld!", true},
      {R"(^\s$)", "\u00a0", true},            // no-break space is white space
      {R"(abc$)", "abc\n", false},           // $ is the very end, not before a final line feed
      {R"((?i)PASSWORD)", "my password", true},
      {R"(a.*?b)", "a\nb", false},           // . stops at a line feed
      {R"(x)", std::string("\xff\xfex"), true},  // invalid UTF-8 in the subject is no error
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->is_match(c.subject), c.match) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, BadPatternIsAUsageErrorNamingThePattern) {
  auto re = Regex::compile("a(b");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().code, ErrorCode::Usage);
  EXPECT_EQ(re.error().message, "missing closing parenthesis at offset 3 of 'a(b'");
}

TEST(Regex, CatastrophicPatternStopsAtTheMatchLimit) {
  auto re = Regex::compile("(a+)+$");
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->is_match(std::string(40, 'a') + "!"));
}

TEST(Regex, ReplaceAllAndGroups) {
  auto re = Regex::compile(R"((?<k>\w+)=(\w+))");
  ASSERT_TRUE(re);
  std::string out = re->replace_all("a=1 b=2", [&](std::string_view s, const RegexMatch& m) {
    return std::string(*m.group(s, *re->group_index("k"))) + "=***";
  });
  EXPECT_EQ(out, "a=*** b=***");
  auto empty = Regex::compile("x*");
  EXPECT_EQ(empty->replace_all("é", [](auto, auto&) { return "-"; }), "-é-");
}

}  // namespace
}  // namespace pelk

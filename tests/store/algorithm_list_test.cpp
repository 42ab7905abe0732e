/*
 * Checks how apply_algorithm_expression edits a default list, comparing the exact order it returns
 * or the exact error text. A leading '^' moves names to the front, '+' appends, '-' removes by
 * pattern, and a bare list replaces the defaults. Each test passes its own defaults and supported
 * names, so no state is shared between them.
 */
#include "store/algorithm_list.h"

namespace pelk {
namespace {

using List = std::vector<std::string>;

TEST(AlgorithmList, ExpressionsEditTheDefaults) {
  const List defaults{"a", "b", "c"};
  const List supported{"a", "b", "c", "d"};
  struct Case {
    std::string expression;
    List result;
  };
  // "+b,d" appends only d because b is already there, and "b,b" collapses to one b. "-x" matches
  // nothing and is no error. In "-?" the '?' matches each one-letter name, so nothing is left and
  // the call fails.
  const Case cases[] = {
      {"^c,a", {"c", "a", "b"}}, {"+b,d", {"a", "b", "c", "d"}}, {"b,b", {"b"}},
      {"-b", {"a", "c"}},        {"-x", {"a", "b", "c"}},        {"d", {"d"}},
      {"-?", {}},
  };
  for (const auto& c : cases) {
    auto r = apply_algorithm_expression(defaults, c.expression, supported);
    // An empty result in the table stands for an expected error, since the call refuses to return
    // an empty list.
    if (c.result.empty()) {
      ASSERT_FALSE(r) << c.expression;
      EXPECT_EQ(r.error().message, "algorithm expression leaves no usable algorithms");
      continue;
    }
    ASSERT_TRUE(r) << c.expression << ": " << r.error().message;
    EXPECT_EQ(*r, c.result) << c.expression;
  }
}

TEST(AlgorithmList, DuplicateDefaultsStayOnlyWhenAddingOrRemoving) {
  const List defaults{"a", "b", "a"};
  const List supported{"a", "b"};
  struct Case {
    std::string expression;
    List result;
  };
  // "^b" puts b first and then keeps a single a, while "+b" and "-b" leave both copies of a.
  const Case cases[] = {
      {"+b", {"a", "b", "a"}},
      {"-b", {"a", "a"}},
      {"^b", {"b", "a"}},
  };
  for (const auto& c : cases) {
    auto r = apply_algorithm_expression(defaults, c.expression, supported);
    ASSERT_TRUE(r) << c.expression << ": " << r.error().message;
    EXPECT_EQ(*r, c.result) << c.expression;
  }
}

TEST(AlgorithmList, WildcardsOnlyRemove) {
  const List defaults{"aes128-ctr", "aes256-gcm", "chacha20", "3des-cbc", "aes128-cbc"};
  EXPECT_EQ(*apply_algorithm_expression(defaults, "-aes*", defaults), (List{"chacha20", "3des-cbc"}));
  EXPECT_EQ(*apply_algorithm_expression(defaults, "-*-cbc", defaults), (List{"aes128-ctr", "aes256-gcm", "chacha20"}));
  // Patterns are case-sensitive, so nothing matches here and the defaults come back unchanged.
  EXPECT_EQ(*apply_algorithm_expression(defaults, "-AES*", defaults), defaults);
  EXPECT_EQ(apply_algorithm_expression(defaults, "+aes*", defaults).error().message, "unsupported algorithm 'aes*'");
}

TEST(AlgorithmList, Errors) {
  const List defaults{"a", "b"};
  const List supported{"a", "b"};
  struct Case {
    std::string expression, message;
  };
  // Syntax is checked over the whole expression before names are looked up: "+zz,b" followed by a
  // wide space reports the bad text, not the unsupported zz.
  const Case cases[] = {
      {"", "invalid algorithm expression ''"},
      {"+", "invalid algorithm expression '+'"},
      {"a,", "invalid algorithm expression 'a,'"},
      {"a,,b", "invalid algorithm expression 'a,,b'"},
      {"a, b", "invalid algorithm expression 'a, b'"},
      {"-a\xc2\xa0", "invalid algorithm expression '-a\xc2\xa0'"},
      {"+a,zz,b", "unsupported algorithm 'zz'"},
      {"+zz,b\xe3\x80\x80", "invalid algorithm expression '+zz,b\xe3\x80\x80'"},
      {"A", "unsupported algorithm 'A'"},
      {"-*", "algorithm expression leaves no usable algorithms"},
  };
  for (const auto& c : cases) {
    auto r = apply_algorithm_expression(defaults, c.expression, supported);
    ASSERT_FALSE(r) << c.expression;
    EXPECT_EQ(r.error().code, ErrorCode::Usage);
    EXPECT_FALSE(r.error().hint);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace pelk

/*
 * Pins the Jaro score to known values and checks that similar_names keeps just the close names,
 * best match at the back.
 */
#include <gtest/gtest.h>

#include <array>

#include "cli/args/suggest.h"

namespace pelk::cli {
namespace {

TEST(ArgSuggest, JaroSimilarity) {
  EXPECT_DOUBLE_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("host", "host"), 1.0);
  // Six matches with t and h swapped: (6/6 + 6/6 + 5/6) / 3 = 0.944444.
  EXPECT_NEAR(jaro_similarity("martha", "marhta"), 0.944444, 1e-6);
  // Four letters match, d, i, o and n: (4/5 + 4/8 + 4/4) / 3 = 0.766667.
  EXPECT_NEAR(jaro_similarity("dixon", "dicksonx"), 0.766667, 1e-6);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", "xyz"), 0.0);
}

TEST(ArgSuggest, OnlyCloseNamesBestLast) {
  constexpr std::array<std::string_view, 5> names{"host", "help", "status", "secret", "exec"};
  EXPECT_EQ(similar_names("hots", names), (std::vector<std::string>{"host"}));
  EXPECT_EQ(similar_names("stats", names), (std::vector<std::string>{"status"}));
  EXPECT_TRUE(similar_names("zzz", names).empty());
  auto both = similar_names("hosp", names);
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both.back(), "host");
}

}  // namespace
}  // namespace pelk::cli

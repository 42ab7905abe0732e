#include "core/text/numbered_lines.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(NumberedLines, RangeAndLayout) {
  std::vector<std::string> text;
  for (int i = 1; i <= 10; ++i) text.push_back("line " + std::to_string(i));
  text[8] = "nine\r\r";
  text[9] = "te\rn\r";
  std::vector<std::string_view> lines(text.begin(), text.end());
  struct Case {
    std::size_t first, last;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      // The tabs line up: five blanks before 9, four before 10; only trailing CRs go.
      {9, 12, {"     9\tnine", "    10\tte\rn"}},
      {0, 2, {"     1\tline 1", "     2\tline 2"}},
      {11, 20, {}},
      {5, 4, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(numbered_lines(lines, c.first, c.last), c.out) << c.first << ".." << c.last;

  std::vector<std::string_view> many(1234567, "x");
  EXPECT_EQ(numbered_lines(many, 1234567, 1234567), std::vector<std::string>{"1234567\tx"});
}

}  // namespace
}  // namespace pelk

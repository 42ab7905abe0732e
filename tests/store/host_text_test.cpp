/*
 * Checks case folding, character tests and UTF-8 decoding on text with non-ASCII letters, where
 * working byte by byte would give wrong answers.
 */
#include "store/host_text.h"
#include "core/text/ascii_case.h"

namespace pelk {
namespace {

TEST(HostText, ControlCharactersAndCase) {
  EXPECT_EQ(unicode_lower("\xc3\x89T\xc3\x89 \xce\xa3 \xc4\xb0"), "\xc3\xa9t\xc3\xa9 \xcf\x83 i\xcc\x87");
  EXPECT_EQ(ascii_lower("\xc3\x89T"), "\xc3\x89t");
  EXPECT_TRUE(contains_control_char("a\xc2\x85"));
  EXPECT_FALSE(contains_control_char("a\xc2\xa0"));
  EXPECT_TRUE(contains_unicode_white_space("a\xe3\x80\x80" "b"));
  EXPECT_TRUE(ascii_iequals("Host", "hOST"));
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(utf8_to_code_points("a\xff"), U"a\uFFFD");
}

}  // namespace
}  // namespace pelk

#include "store/host_text.h"

namespace pelk {
namespace {

TEST(HostText, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xef\xbf\xbd and \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(HostText, WhiteSpaceAndCase) {
  EXPECT_EQ(trim_unicode_white_space("\xe3\x80\x80 x y\xc2\xa0\t"), "x y");
  EXPECT_EQ(trim_unicode_white_space(" \xc2\x85 "), "");
  EXPECT_EQ(white_space_prefix_length("\xe2\x80\x83" "a"), 3u);
  EXPECT_EQ(unicode_lower("\xc3\x89T\xc3\x89 \xce\xa3 \xc4\xb0"), "\xc3\xa9t\xc3\xa9 \xcf\x83 i\xcc\x87");
  EXPECT_EQ(ascii_lower("\xc3\x89T"), "\xc3\x89t");
  EXPECT_TRUE(contains_control_char("a\xc2\x85"));
  EXPECT_FALSE(contains_control_char("a\xc2\xa0"));
}

}  // namespace
}  // namespace pelk

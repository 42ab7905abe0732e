#include "engine/engine_text.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(TaggedLineValue, FirstTaggedLineTrimmed) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"x\nCHARMAP=  UTF-8  \r\nCHARMAP=other\n", "UTF-8"},
      {"CHARMAP=\nCHARMAP=later\n", std::nullopt},  // a blank value ends the search
      {"CHARMAP", std::nullopt},                     // shorter than the tag
      {" CHARMAP=x", std::nullopt},                  // the tag must start the line
      {"a\nb\nCHARMAP=last", "last"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tagged_line_value(c.text, "CHARMAP="), c.value);
  }
}

TEST(DecodeBase64Text, StandardAlphabetWithPadding) {
  EXPECT_EQ(*decode_base64_text("aGVsbG8="), "hello");
  EXPECT_EQ(*decode_base64_text(""), "");
  // Every length of the last group, and a large input (decoded into a buffer of its own size).
  EXPECT_EQ(*decode_base64_text("YQ=="), "a");
  EXPECT_EQ(*decode_base64_text("YWI="), "ab");
  EXPECT_EQ(*decode_base64_text("YWJj"), "abc");
  EXPECT_EQ(*decode_base64_text("YWxwaGEKYmV0YQo="), "alpha\nbeta\n");
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "AAEC";
  auto decoded = decode_base64_text(big);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 300000u);
  EXPECT_EQ(decoded->substr(0, 6), std::string("\0\1\2\0\1\2", 6));
  for (const char* bad : {"aGVsbG8", "aGV sbG8=", "aGVsbG8-", "a_Vs"}) {
    SCOPED_TRACE(bad);
    auto out = decode_base64_text(bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::Usage);
  }
}

}  // namespace
}  // namespace pelk

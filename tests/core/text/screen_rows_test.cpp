/*
 * Checks two pure functions against tables of exact results: one shrinks captured screen text, the
 * other picks the encoding for console output. The encoding choice gets its facts in a struct, so
 * the cases need no real console. In both loops a failing row is identified by the text streamed
 * after the check.
 */
#include "core/text/screen_rows.h"

#include "core/text/console_encoding.h"

namespace pelk {
namespace {

TEST(CompressScreenRows, TrimsSqueezesAndCollapses) {
  // Trailing blanks go before rows are compared, so "row  " and "row \t" join one run of 4. A run
  // of 3 stays and a run of 4 folds. Rulers of 80, 11 or 10 line characters shrink to 8, while
  // letters and indentation keep their length.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n\n   \n", ""},
      {"\n\ntop\n\nbottom\n\n", "top\n\nbottom\n"},
      {"a\n\n\n\n\n\nb", "a\n   [\u00d7 5 identical rows]\nb\n"},
      {"x\nx\nx\n", "x\nx\nx\n"},
      {"x\nx\nx\nx\ny", "x   [\u00d7 4 identical rows]\ny\n"},
      {std::string(80, '-'), "--------\n"},
      {std::string(80, 'a'), std::string(80, 'a') + "\n"},
      {std::string(20, ' ') + "text", std::string(20, ' ') + "text\n"},
      {"row  \nrow\nrow \t\nrow\n", "row   [\u00d7 4 identical rows]\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n"},
      {"==========|==========", "========|========\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(compress_screen_rows(in), out) << in;
}

TEST(OutputEncoding, VariableDecidesThenTerminalThenCodePage) {
  struct Case {
    ConsoleFacts facts;
    const char* expected;  // encoding name, or null for UTF-8
  };
  // A name in the first field settles the result even when it is unknown: "klingon" gives null
  // although code page 936 alone gives GBK. Without a name, either flag being true gives null
  // whatever the code page.
  const Case cases[] = {
      {{"gbk", true, false, 65001}, "GBK"},
      {{" shift_jis ", false, false, std::nullopt}, "Shift_JIS"},
      {{"utf-8", false, false, 936}, nullptr},
      {{"klingon", false, false, 936}, nullptr},
      {{"", false, false, 936}, nullptr},
      {{std::nullopt, true, false, 936}, nullptr},
      {{std::nullopt, false, false, 936}, "GBK"},
      {{std::nullopt, false, false, 437}, nullptr},
      {{std::nullopt, false, false, 65001}, nullptr},
      {{std::nullopt, false, true, 936}, nullptr},
      {{std::nullopt, false, false, 1251}, "windows-1251"},
      {{std::nullopt, false, false, 950}, "Big5"},
      {{std::nullopt, false, false, std::nullopt}, nullptr},
  };
  for (const auto& c : cases) {
    const Encoding* e = output_encoding_for(c.facts);
    if (!c.expected) {
      EXPECT_EQ(e, nullptr) << (e ? e->name : "");
    } else {
      // Must be an ASSERT, because the next line dereferences e.
      ASSERT_NE(e, nullptr) << c.expected;
      EXPECT_EQ(e->name, c.expected);
    }
  }
}

}  // namespace
}  // namespace pelk

/*
 * Covers the last step before text reaches the console: escaping JSON and converting text to a
 * legacy code page. A null encoding stands for UTF-8 output that needs no conversion.
 */
#include "cli/render/output.h"

#include <gtest/gtest.h>

#include "core/text/encoding.h"

namespace pelk {
namespace {

TEST(JsonAsciiEscape, OnlyWhenAnEncodingIsInForce) {
  const Encoding* gbk = lookup_encoding("gbk");
  ASSERT_NE(gbk, nullptr);
  const std::tuple<std::string, const Encoding*, std::string> cases[] = {
      {R"({"a":"é"})", gbk, R"({"a":"\u00e9"})"},
      {"{\"a\":\"\xf0\x9f\x98\x80\"}", gbk, R"({"a":"\ud83d\ude00"})"},
      {"{\"a\":\"\xe4\xb8\xad\"}", gbk, R"({"a":"\u4e2d"})"},
      {R"({"a":"é"})", nullptr, R"({"a":"é"})"},
      {R"({"a":"plain"})", gbk, R"({"a":"plain"})"},
  };
  for (const auto& [json, encoding, expected] : cases) EXPECT_EQ(json_ascii_escape(json, encoding), expected);
}

// A terminal acts on DEL and on C1 controls (CSI is U+009B) as it does on ESC: JSON that prints
// a server's text never carries them raw, whatever the console's encoding.
TEST(JsonAsciiEscape, DelAndC1ControlsAlways) {
  const Encoding* gbk = lookup_encoding("gbk");
  ASSERT_NE(gbk, nullptr);
  // Some literals are split because a hex escape takes in all hex digits that follow: "\x9b2"
  // would be read as one number. The C1 range ends at U+009F, so U+00A0 right after it stays raw.
  const std::tuple<std::string, const Encoding*, std::string> cases[] = {
      {"{\"a\":\"x\x7fy\"}", nullptr, R"({"a":"x\u007fy"})"},
      {"{\"a\":\"\xc2\x9b" "2J\"}", nullptr, R"({"a":"\u009b2J"})"},
      {"{\"a\":\"\xc2\x80\xc2\x9f\xc2\xa0\"}", nullptr, "{\"a\":\"\\u0080\\u009f\xc2\xa0\"}"},
      {"{\"a\":\"\xc2\x9d" "0;t\x7f \xc3\xa9\"}", gbk, R"({"a":"\u009d0;t\u007f \u00e9"})"},
      {"{\"a\":\"caf\xc3\xa9\"}", nullptr, "{\"a\":\"caf\xc3\xa9\"}"},
  };
  for (const auto& [json, encoding, expected] : cases) EXPECT_EQ(json_ascii_escape(json, encoding), expected);
}

TEST(EncodeForConsole, WhatTheCodePageLacksIsAQuestionMark) {
  const Encoding* gbk = lookup_encoding("gbk");
  const Encoding* latin = lookup_encoding("windows-1252");
  // One question mark stands for a whole character, not for each of its UTF-8 bytes. Text that
  // looks like a numeric character reference must come through untouched.
  const std::tuple<std::string, const Encoding*, std::string> cases[] = {
      {"a\xe4\xb8\xad b", gbk, "a\xd6\xd0 b"},
      {"x\xf0\x9f\x98\x80\xf0\x9f\x98\x80y", gbk, "x??y"},
      {"caf\xc3\xa9 \xe4\xb8\xad", latin, "caf\xe9 ?"},
      {"&#20013; stays", gbk, "&#20013; stays"},
      {"caf\xc3\xa9", nullptr, "caf\xc3\xa9"},
  };
  for (const auto& [text, encoding, expected] : cases) EXPECT_EQ(encode_for_console(text, encoding), expected);
}

}  // namespace
}  // namespace pelk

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

TEST(EncodeForConsole, WhatTheCodePageLacksIsAQuestionMark) {
  const Encoding* gbk = lookup_encoding("gbk");
  const Encoding* latin = lookup_encoding("windows-1252");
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

#include "core/json/server_texts.h"

#include <gtest/gtest.h>

#include "core/json/value.h"
#include "core/json/writer.h"

namespace pelk {
namespace {

// Every text of a report built from a server's answers loses what would drive a terminal, at any
// depth and in member names too; numbers, booleans, nulls and the order of members stay.
TEST(CleanServerTexts, EveryTextAndNameAtAnyDepth) {
  struct Case {
    const char* name;
    std::string json;
    std::string cleaned;
  };
  const Case cases[] = {
      {"plain report", R"({"host":"web","load":[0.5,1,null],"ok":true})", R"({"host":"web","load":[0.5,1,null],"ok":true})"},
      {"title and clipboard in a name",
       R"({"os":{"hostname":"box\u001b]0;owned\u0007\u001b]52;c;ZWNobw==\u0007"}})", R"({"os":{"hostname":"box"}})"},
      {"screen clear and bell in a list", R"({"recent_errors":["\u001b[2Jdisk\u0007 failed","b\rEVIL"]})",
       R"({"recent_errors":["disk failed","EVIL"]})"},
      {"a member name from the server", R"({"states":{"S\u001b[1A":3,"R":1}})", R"({"states":{"S":3,"R":1}})"},
      {"deep", R"([[[[{"a":["x\u0008y"]}]]]])", R"([[[[{"a":["y"]}]]]])"},
      {"tabs and line feeds stay", R"({"note":"a\tb\nc"})", R"({"note":"a\tb\nc"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue value = JsonValue::parse(c.json);
    clean_server_texts(value);
    EXPECT_EQ(json_to_compact_text(value), c.cleaned);
  }
}

}  // namespace
}  // namespace pelk

// A JSON value from a literal text, through the program's own strict reader.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/json/value.h"

namespace pelk::mcp {

inline JsonValue json(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

}  // namespace pelk::mcp

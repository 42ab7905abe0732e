// Checks shared by the result record tests: both writers against one golden text, the round trip
// through a value, and reading JSON text back to the record's own text or the reader's message.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/protocol/result_codec.h"

namespace pelk::test {

// The record read from `json` and written again, or "error: " and the reader's message.
template <class R>
std::string read_back(std::string_view json) {
  auto v = parse_json_value(json);
  if (!v) return "bad test input: " + v.error().text();
  auto r = result_from_value<R>(std::move(*v));
  if (!r) return "error: " + r.error().message;
  return result_json_text(*r);
}

template <class R>
std::string read_list_back(std::string_view json) {
  auto v = parse_json_value(json);
  if (!v) return "bad test input: " + v.error().text();
  auto r = result_list_from_value<R>(std::move(*v));
  if (!r) return "error: " + r.error().message;
  return result_list_json_text(*r);
}

// The text writer and the value builder both give `golden`, and the value reads back to the record.
template <class R>
void expect_written_as(const R& record, std::string_view golden) {
  EXPECT_EQ(result_json_text(record), golden);
  EXPECT_EQ(json_to_compact_text(result_to_value(record)), golden);
  auto back = result_from_value<R>(result_to_value(record));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, record) << golden;
}

struct ReadCase {
  std::string in;
  std::string out;  // the record's text, or "error: " and the message
};

template <class R, std::size_t N>
void expect_reads(const ReadCase (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(read_back<R>(c.in), c.out) << c.in;
}

}  // namespace pelk::test

/*
 * Checks both directions of the one-line JSON answer: writing a result, optionally with the
 * daemon's version, or an error, and reading such a line back. Parsing yields either an answer
 * holding a result or an error, or a failure of its own when the line fits neither form.
 */
#include "core/channel/answer_line.h"

#include <gtest/gtest.h>

#include "core/json/value.h"

namespace pelk {
namespace {

TEST(AnswerLine, WritesTheTwoForms) {
  JsonValue result = JsonValue::object();
  result["pong"] = true;
  EXPECT_EQ(answer_line(result), R"({"result":{"pong":true}})");
  EXPECT_EQ(answer_line(result, std::string("0.4.6+1/2")), R"({"result":{"pong":true},"daemon":"0.4.6+1/2"})");
  EXPECT_EQ(answer_line(fail(ErrorCode::Io, "disk")), R"({"error":{"code":"IO","message":"disk"}})");
}

TEST(AnswerLine, ReadsTheTwoFormsAndRefusesOthers) {
  auto null_result = parse_answer_line(R"({"result":null})");
  ASSERT_TRUE(null_result);
  EXPECT_FALSE(null_result->error);
  // A null result is still a result: the key is present, so the line is accepted.
  EXPECT_TRUE(null_result->result.is_null());

  // With both keys present the line is read as an error and the result does not matter.
  auto error = parse_answer_line(R"({"error":{"code":"IO","message":"m"},"result":1})");
  ASSERT_TRUE(error && error->error);
  EXPECT_EQ(*error->error, error_new(ErrorCode::Io, "m"));

  // The code may also be a number, here 11 for `Daemon`, and a null hint is accepted.
  auto indexed = parse_answer_line(R"({"error":{"code":11,"message":"m","hint":null}})");
  ASSERT_TRUE(indexed && indexed->error);
  EXPECT_EQ(indexed->error->code, ErrorCode::Daemon);

  // An error without a message and an object with neither key are both refused with the same text.
  for (const char* bad : {R"({"error":{"code":"IO"}})", "{}"}) {
    auto r = parse_answer_line(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Response");
  }
  auto trailing = parse_answer_line(R"({"result":1} x)");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find("trailing characters"), std::string::npos);
}

}  // namespace
}  // namespace pelk

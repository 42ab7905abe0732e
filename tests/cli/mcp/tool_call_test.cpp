// How a tool's outcome becomes the MCP tool result: which answers count as failed, and the
// structured content with its text copy.
#include <gtest/gtest.h>

#include "cli/mcp/tool_call.h"
#include "cli/mcp/json_text.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace pelk::mcp {
namespace {

// Each row feeds one bare answer to mcp_result_is_error, and the near misses pin the rules. An
// exit_code fails the call only as a non-zero integer, so 2 and -1 fail while 1.5 and null do not.
// The timed_out flag has to be the boolean true, not the string "true", and states match by exact
// case, so "Failed" passes. A capture_error never decides the outcome by itself.
TEST(McpToolResult, FailedAnswers) {
  struct Case {
    std::string_view value;
    bool failed;
  };
  const Case cases[] = {
      {R"({"exit_code":0})", false},
      {R"({"exit_code":null})", false},
      {R"({"exit_code":2})", true},
      {R"({"exit_code":-1})", true},
      {R"({"exit_code":1.5})", false},
      {R"({"error":null})", false},
      {R"({"error":{"code":"AUTH","message":"x"}})", true},
      {R"({"timed_out":true})", true},
      {R"({"timed_out":"true"})", false},
      {R"({"cancelled":true})", true},
      {R"({"execution_state":"unknown"})", true},
      {R"({"state":"running"})", false},
      {R"({"state":"completed"})", false},
      {R"({"state":"failed"})", true},
      {R"({"state":"cancelled"})", true},
      {R"({"state":"unknown"})", true},
      {R"({"state":"Failed"})", false},
      {R"({"stdout":{"capture_error":null}})", false},
      // Output that could not be saved leaves the command's own outcome standing.
      {R"({"stdout":{"capture_error":"disk full"}})", false},
      {R"({"stderr":{"capture_error":"disk full"}})", false},
      {R"({"exit_code":0,"stdout":{"capture_error":"disk full"}})", false},
      {R"({"exit_code":3,"stdout":{"capture_error":"disk full"}})", true},
      {R"({"stdout":"capture_error"})", false},
      {R"({"killed":true,"exit_code":null})", false},
      {R"([{"exit_code":1}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_result_is_error(json(c.value)), c.failed) << c.value;
}

TEST(McpToolResult, ShapesOutcomes) {
  struct Case {
    std::string_view name;
    // Holding a Result lets one table carry both plain values and fail(...) errors, which go
    // through the same shape_tool_result call.
    Result<JsonValue> outcome;
    std::string_view structured;
    bool is_error;
  };
  // An exit code inside a record's "result" array does count: one host at 1 marks the whole call
  // failed though the state is "completed". A value that is not an object is wrapped under
  // "value", and an error without a hint leaves the "hint" key out.
  const Case cases[] = {
      {"operation record", json(R"({"id":"a","state":"completed","result":[{"exit_code":0}]})"),
       R"({"id":"a","state":"completed","result":[{"exit_code":0}]})", false},
      {"one host failed", json(R"({"id":"a","state":"completed","result":[{"exit_code":0},{"exit_code":1}]})"),
       R"({"id":"a","state":"completed","result":[{"exit_code":0},{"exit_code":1}]})", true},
      {"not an object", json(R"([1,2])"), R"({"value":[1,2]})", false},
      {"a number", json("7"), R"({"value":7})", false},
      {"error without hint", fail(ErrorCode::Usage, "tool name is required"),
       R"({"error":{"code":"USAGE","message":"tool name is required"}})", true},
      {"error with hint", fail(ErrorCode::NotFound, "gone", "try `pelk host list`"),
       R"({"error":{"code":"NOT_FOUND","message":"gone","hint":"try `pelk host list`"}})", true},
  };
  for (const auto& c : cases) {
    // Wrapping the text in a JsonValue string, rather than parsing it, makes the writer quote and
    // escape it. For 7 the text is "{\"value\":7}" while structuredContent holds {"value":7}
    // itself. The comparison is on whole strings, so key order matters too.
    const std::string expected = std::string(R"({"content":[{"type":"text","text":)") +
                                 json_to_compact_text(JsonValue(std::string(c.structured))) +
                                 R"(}],"structuredContent":)" + std::string(c.structured) +
                                 R"(,"isError":)" + (c.is_error ? "true" : "false") + "}";
    EXPECT_EQ(json_to_compact_text(shape_tool_result(c.outcome)), expected) << c.name;
  }
}

}  // namespace
}  // namespace pelk::mcp

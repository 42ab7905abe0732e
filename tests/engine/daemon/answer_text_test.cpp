// The daemon's answer line: whatever the outcome, a client reads it and learns what happened (an
// error's own texts are bounded where it is written: core/protocol/error_bound_test.cpp).
#include "engine/daemon/answer_text.h"

#include <gtest/gtest.h>

#include "core/channel/line_reader.h"
#include "core/json/value.h"
#include "core/protocol/response.h"

namespace pelk {
namespace {

// What a client with a line limit of `max_bytes` makes of the answer.
Result<Response> as_client_reads(const std::string& answer, std::size_t max_bytes) {
  JsonLineReader reader(std::nullopt, max_bytes);
  const std::string sent = answer + "\n";
  std::optional<Result<std::string>> line;
  // In the chunks a client reads the socket in.
  for (std::size_t at = 0; at < sent.size() && !line; at += kLineReadChunk) {
    line = reader.feed(std::string_view(sent).substr(at, kLineReadChunk));
  }
  if (!line) return fail(ErrorCode::Internal, "no line");
  if (!*line) return fail(line->error());
  auto response = parse_response_line(**line);
  if (!response) return fail(ErrorCode::Internal, response.error().text());
  return std::move(*response);
}

TEST(AnswerText, AClientAlwaysReadsTheAnswer) {
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    const char* name;
    Result<JsonValue> outcome;
    bool ok;
    std::string says;  // the result's text, or the start of the error's message
  };
  const Case cases[] = {
      {"a small result", JsonValue("done"), true, "done"},
      {"a result of 2 MiB", JsonValue(std::string(2 << 20, 'r')), false, "the answer is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = as_client_reads(answer_text(c.outcome, std::nullopt, kLimit), kLimit);
    ASSERT_TRUE(read) << read.error().message;
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<ResponseOk>(*read));
      EXPECT_EQ(std::get<ResponseOk>(*read).result, JsonValue(c.says));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Error>(*read));
    EXPECT_TRUE(std::get<Error>(*read).message.starts_with(c.says)) << std::get<Error>(*read).message.substr(0, 200);
  }
}

}  // namespace
}  // namespace pelk

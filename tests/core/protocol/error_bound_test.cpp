// An error's message and hint are bounded in every form it is written in, whatever they quote (a
// file, a server's text, a command's stderr): the object it names and the cause at its end survive,
// and a cut text says it was cut.
#include <gtest/gtest.h>

#include "core/channel/line_reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/protocol/error_json.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/response.h"
#include "core/protocol/result_codec.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

constexpr std::size_t kFewKiB = 8192;

std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

TEST(ErrorTexts, EveryWrittenFormIsBoundedAndSaysWhenItWasCut) {
  struct Case {
    const char* name;
    Error error;
    bool cut;
  };
  const std::string head = "/home/u/.pelk/hosts.toml: TOML parse error at line 1, column 2097160";
  const std::string cause = "expected a newline after the value";
  const Case cases[] = {
      {"a short error", error_with_hint(error_new(ErrorCode::Io, "read /x: denied"), "`pelk x`"), false},
      {"a message of 4 MiB", error_new(ErrorCode::Io, head + repeat("a", 4 << 20) + cause), true},
      {"two-byte characters across the cut", error_new(ErrorCode::Remote, head + repeat("é", 1 << 20) + cause), true},
      {"four-byte characters across the cut", error_new(ErrorCode::Remote, head + repeat("😀", 1 << 20) + cause), true},
      {"a hint of 1 MiB", error_with_hint(error_new(ErrorCode::Io, head), head + repeat("b", 1 << 20) + cause), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    serialize_error(c.error, text);
    ExecResult exec;
    exec.host = "web";
    exec.error = c.error;
    const std::string forms[] = {
        text,
        json_to_compact_text(error_to_value(c.error)),
        serialize_response(c.error),
        result_json_text(exec),
    };
    for (const auto& form : forms) {
      EXPECT_LE(form.size(), kFewKiB);
      EXPECT_TRUE(utf8::is_valid(form));
      EXPECT_NE(form.find(c.cut ? head : c.error.message), std::string::npos) << form.substr(0, 200);
      if (!c.cut) continue;
      EXPECT_NE(form.find(cause), std::string::npos) << form.substr(0, 200);
      EXPECT_NE(form.find("bytes cut"), std::string::npos) << form.substr(0, 200);
    }
    // Read back, the error is the one written whenever it fits.
    auto read = parse_response_line(serialize_response(c.error));
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<Error>(*read));
    if (!c.cut) {
      EXPECT_EQ(std::get<Error>(*read), c.error);
    }
  }
}

// The client reads one line per answer and refuses a longer one than it takes: an error never
// grows that long, so it reaches the client however much its text quoted.
TEST(ErrorTexts, AnErrorAnswerFitsTheLineAClientReads) {
  const std::string path = "/home/u/.pelk/hosts.toml";
  const Error huge = error_new(ErrorCode::Io, path + ": " + repeat("x", 2 << 20));
  JsonLineReader reader(std::nullopt, 1 << 20);
  const std::string sent = serialize_response(huge) + "\n";
  std::optional<Result<std::string>> line;
  // In the chunks the client reads the socket in.
  for (std::size_t at = 0; at < sent.size() && !line; at += kLineReadChunk) {
    line = reader.feed(std::string_view(sent).substr(at, kLineReadChunk));
  }
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(*line) << line->error().message;
  auto read = parse_response_line(**line);
  ASSERT_TRUE(read);
  ASSERT_TRUE(std::holds_alternative<Error>(*read));
  EXPECT_EQ(std::get<Error>(*read).code, ErrorCode::Io);
  EXPECT_TRUE(std::get<Error>(*read).message.starts_with(path + ": "));
}

}  // namespace
}  // namespace pelk

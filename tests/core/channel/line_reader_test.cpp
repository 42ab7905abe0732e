/*
 * Exercises a reader that takes bytes in chunks of any size and gives back one line or a refusal.
 * feed() returns an empty optional while more bytes are needed, and otherwise a result that may
 * itself be an error; finish() settles the matter when the stream ends. With an expected token
 * prefix the bytes are compared as they arrive, so a wrong start is refused without waiting for
 * the line feed.
 */
#include "core/channel/line_reader.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

// All 32 bytes are equal, so a 'b' or 'z' in the token's place differs at its first byte.
const std::string kToken(32, 'a');

// Feeds the chunks in order, then ends the stream when no chunk ended the line.
Result<std::string> read_chunks(JsonLineReader& reader, const std::vector<std::string>& chunks, bool eof) {
  for (const auto& chunk : chunks) {
    // A refusal ends the loop just as a finished line does; the chunks after it are not fed.
    if (auto done = reader.feed(chunk)) return *done;
  }
  if (eof) return reader.finish();
  // Reached when a case neither completes its line nor ends the stream. The message matches no
  // expected refusal, so such a case fails instead of passing by accident.
  return fail(ErrorCode::Internal, "still reading");
}

// One row of the table. When line is set, error is ignored; when it is empty, error must equal the
// refusal's whole message.
struct LineCase {
  const char* name;
  std::vector<std::string> chunks;
  bool eof;
  bool with_prefix;
  std::optional<std::string> line;  // none: refused
  std::string error;                // the refusal's message
};

TEST(JsonLineReader, ReadsOrRefusesLines) {
  const std::string good = R"({"token":")" + kToken + R"(","version":"v"})";
  // The empty line passes even with the prefix check on, whether it comes from a bare line feed or
  // from a stream without bytes. A line that breaks off after {"tok is refused as a wrong token.
  const std::vector<LineCase> cases = {
      {"whole line", {good + "\n"}, false, true, good, ""},
      {"line without prefix check", {"{\"a\":1}\n"}, false, false, "{\"a\":1}", ""},
      {"bytes after the line feed are dropped", {good + "\nrest"}, false, true, good, ""},
      {"bare line feed is the empty line", {"\n"}, false, true, "", ""},
      {"end of stream before any byte", {}, true, true, "", ""},
      {"end of stream after a whole prefix keeps the line", {good}, true, true, good, ""},
      {"other token refused at its first differing byte", {R"({"token":"b)"}, false, true, std::nullopt,
       "invalid daemon token"},
      {"white space before the token is refused", {R"( {"token":")" + kToken}, false, true, std::nullopt,
       "invalid daemon token"},
      {"another first member is refused", {R"({"version":"x","token":")"}, false, true, std::nullopt,
       "invalid daemon token"},
      {"line ending inside the prefix", {"{\"tok\n"}, false, true, std::nullopt, "invalid daemon token"},
      {"stream ending inside the prefix", {"{\"tok"}, true, true, std::nullopt, "invalid daemon token"},
      {"invalid UTF-8", {"{\"a\":\"\xff\"}\n"}, false, false, std::nullopt, "IPC message is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonLineReader reader(c.with_prefix ? std::optional(expected_token_prefix(kToken)) : std::nullopt);
    auto got = read_chunks(reader, c.chunks, c.eof);
    if (c.line) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.line);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(JsonLineReader, OneByteAtATimePassesThePrefixCheckLikeOneChunk) {
  const std::string line = R"({"token":")" + kToken + R"(","request":{}})";
  JsonLineReader reader(expected_token_prefix(kToken));
  std::optional<Result<std::string>> done;
  for (char c : line + "\n") {
    // Checked before each byte, so a result that comes ahead of the line feed fails the test.
    ASSERT_FALSE(done);
    done = reader.feed(std::string(1, c));
  }
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, line);
}

TEST(JsonLineReader, WrongTokenIsRefusedBeforeTheLineEnds) {
  JsonLineReader reader(expected_token_prefix(kToken));
  auto first = reader.feed(R"({"token":")");
  EXPECT_FALSE(first);  // still a match so far
  // No line feed has been sent: the first z already differs from the token's a, and feed() answers
  // at once.
  auto second = reader.feed(std::string(20, 'z'));
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), error_new(ErrorCode::Daemon, "invalid daemon token"));
}

TEST(JsonLineReader, CapsTheLineWhileItHasNoLineFeed) {
  JsonLineReader reader(std::nullopt, 16);
  EXPECT_FALSE(reader.feed(std::string(16, 'x')));  // at the cap: still read on
  // This is the 17th byte without a line feed, one over the cap of 16.
  auto over = reader.feed("y");
  ASSERT_TRUE(over);
  ASSERT_FALSE(*over);
  EXPECT_EQ(over->error(), error_new(ErrorCode::Internal, "IPC message too large"));

  // A chunk that carries the line past the cap but also ends it is accepted.
  JsonLineReader ending(std::nullopt, 16);
  auto line = ending.feed(std::string(20, 'x') + "\n");
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->size(), 20u);
}

}  // namespace
}  // namespace pelk

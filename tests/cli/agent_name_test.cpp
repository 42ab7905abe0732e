/*
 * Runs default_agent_name over rows of a given name, an environment and the expected result. A
 * given name that is more than blanks wins unchanged; otherwise the name is built from
 * CLAUDE_CODE_SESSION_ID, and nullopt is expected when that is unset, empty or not UTF-8.
 */
#include "cli/agent_name.h"

#include <gtest/gtest.h>

#include "cli/commands/parse_support.h"

namespace pelk::cli {
namespace {

struct Case {
  std::optional<std::string> given;
  test::Env env;
  std::optional<std::string> expected;
};

TEST(DefaultAgentName, GivenNameElseTheClaudeSession) {
  // Eight characters of the id reach the name, hence claude-0123abcd; a shorter id such as abc is
  // used whole.
  const std::string id36 = "0123abcd-ef45-6789-abcd-ef0123456789";
  const Case cases[] = {
      {"reviewer", {{"CLAUDE_CODE_SESSION_ID", id36}}, "reviewer"},
      {" spaced ", {}, " spaced "},
      {"   ", {{"CLAUDE_CODE_SESSION_ID", id36}}, "claude-0123abcd"},
      {std::nullopt, {{"CLAUDE_CODE_SESSION_ID", id36}}, "claude-0123abcd"},
      {std::nullopt, {{"CLAUDE_CODE_SESSION_ID", "abc"}}, "claude-abc"},
      // Characters, not bytes.
      {std::nullopt, {{"CLAUDE_CODE_SESSION_ID", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x"}},
       "claude-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {std::nullopt, {{"CLAUDE_CODE_SESSION_ID", ""}}, std::nullopt},
      {std::nullopt, {{"CLAUDE_CODE_SESSION_ID", "bad\xff"}}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given));
    EXPECT_EQ(default_agent_name(c.given, test::env_of(c.env)), c.expected);
  }
}

}  // namespace
}  // namespace pelk::cli

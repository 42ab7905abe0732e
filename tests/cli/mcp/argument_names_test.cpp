// The daemon's texts as an MCP tool's caller reads them: a flag that stands for one of the tool's
// arguments is written as that argument; everything else stays as it was.
#include <gtest/gtest.h>

#include "cli/mcp/argument_names.h"
#include "core/json/value.h"

namespace pelk::mcp {
namespace {

TEST(McpArgumentNames, FlagsBecomeTheToolsArguments) {
  struct Case {
    std::string_view tool;
    std::string_view text;
    std::string_view named;
  };
  const Case cases[] = {
      {"pelk_file", "--expect-sha256 'abc' is not a sha256 hex digest", "expect_sha256 'abc' is not a sha256 hex digest"},
      {"pelk_file", "--old and --new are identical", "old and new are identical"},
      {"pelk_file", "add surrounding lines to make it unique, or pass --replace-all",
       "add surrounding lines to make it unique, or pass replace_all"},
      {"pelk_operation", "multi-host operation: specify --host", "multi-host operation: specify host"},
      {"pelk_session", "nothing to send: give TEXT, --keys or --enter", "nothing to send: give TEXT, keys or enter"},
      {"pelk_exec", "retry later or lower --parallel; inspect exec_concurrency",
       "retry later or lower parallel; inspect exec_concurrency"},
      // A command quoted for the user to run keeps the command line's words.
      {"pelk_file", "`pelk host edit web --encoding gbk` makes this the default, or pass --sudo",
       "`pelk host edit web --encoding gbk` makes this the default, or pass sudo"},
      // Not an argument of this tool, part of a longer flag, or inside a path: unchanged.
      {"pelk_file", "--old-file is a command-line option", "--old-file is a command-line option"},
      {"pelk_exec", "--mkdirs belongs to files", "--mkdirs belongs to files"},
      {"pelk_file", "old text not found in /tmp/--old", "old text not found in /tmp/--old"},
      {"pelk_file", "--secrets needs UTF-8 content", "--secrets needs UTF-8 content"},
      {"no_such_tool", "--old and --new", "--old and --new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(with_tool_argument_names(c.text, c.tool), c.named);
  }
}

TEST(McpArgumentNames, ErrorsAndAnswerHints) {
  Error error{ErrorCode::Usage, "--old text occurs 2 times in f", std::string("pass --replace-all")};
  name_tool_arguments(error, "pelk_file");
  EXPECT_EQ(error.message, "old text occurs 2 times in f");
  EXPECT_EQ(error.hint, std::optional<std::string>("pass replace_all"));

  JsonValue answer = JsonValue::object();
  answer["content"] = "--offset 3";
  answer["hint"] = "continue with --offset 201";
  name_tool_arguments(answer, "pelk_file");
  EXPECT_EQ(answer["hint"], "continue with offset 201");
  EXPECT_EQ(answer["content"], "--offset 3");  // what the file holds is never touched
}

}  // namespace
}  // namespace pelk::mcp

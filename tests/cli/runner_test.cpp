/*
 * Checks the path taken from a parsed command line: the command and its subcommand by full name,
 * without operands or options, so `op status abc` gives `operation status`.
 */
#include "cli/runner.h"

#include <gtest/gtest.h>

#include "cli/commands/parse_support.h"

namespace pelk::cli {
namespace {

TEST(CommandPath, TheCommandAndItsSubcommandAtMost) {
  // `config` with no subcommand stays one word, and so does `path add`, whose second word is not
  // part of the path.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"host", "add", "web1", "--host", "h", "--user", "u"}, "host add"},
      {{"host", "ls"}, "host list"},
      {{"exec", "web1", "--", "uptime"}, "exec"},
      {{"op", "status", "abc"}, "operation status"},
      {{"session", "run", "s1", "--", "ls"}, "session run"},
      {{"config"}, "config"},
      {{"config", "import", "/x", "--dry-run"}, "config import"},
      {{"daemon", "status"}, "daemon status"},
      {{"--json", "audit", "--tail", "3"}, "audit"},
      {{"path", "add"}, "path"},
      {{"key", "gen", "k"}, "key gen"},
  };
  for (const auto& [args, path] : cases) {
    auto cli = test::parse(args);
    ASSERT_TRUE(cli) << test::joined(args);
    EXPECT_EQ(command_path(cli->command), path) << test::joined(args);
  }
}

}  // namespace
}  // namespace pelk::cli

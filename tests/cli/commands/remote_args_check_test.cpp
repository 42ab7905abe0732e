// The check of remote paths and remote command words before a command runs.
#include <gtest/gtest.h>

#include "cli/commands/remote_args_check.h"
#include "parse_support.h"

namespace pelk::cli::test {
namespace {

// Expected hint of the rows that refuse a drive path. The whole error is compared, so this text
// must match the check's wording exactly.
constexpr const char* kGitBashHint =
    "Git Bash (MSYS) rewrote a /unix/path into a Windows path. Prefix the call with MSYS_NO_PATHCONV=1, or write //tmp/x";

// A row is one command line after the program name. The views point at string literals, so they
// outlive the parse.
struct Case {
  std::vector<std::string_view> args;
  std::string message;  // empty: passes
  // Rows that pass leave this out, since no error is compared for them.
  std::string hint = {};
};

// The rows pair near misses. `--timeout` after `--` is refused behind "ls -l" but passes behind
// "ls": a blank inside an earlier word shows that the command was quoted whole. A tab and a
// no-break space count as blanks too, and `--timeouts` passes because it only begins like a pelk
// option. A drive path needs the forward slash: "C:/x" is refused, while "C:\x" and "C:" pass. For
// `upload` the last path is the remote one; for `download` the paths before the last are.
TEST(RemoteArgsCheck, Table) {
  const Case cases[] = {
      {{"exec", "H", "--cwd", "C:/Program Files/Git/srv", "--", "ls"},
       "remote path 'C:/Program Files/Git/srv' is a Windows path", kGitBashHint},
      {{"exec", "H", "--cwd", "/srv", "--", "ls"}, ""},
      {{"exec", "H", "--", "-la"}, "unknown option '-la' (a remote command cannot start with '-')",
       "see `pelk <command> --help`; the remote command goes after `--`"},
      {{"exec", "H", "--", "ls -l", "--timeout", "5m"},
       "pelk option '--timeout' appears after `--` and would be sent to the remote command",
       "put pelk options before `--`: `pelk exec web1 --timeout 5m -- 'cmd'`"},
      {{"exec", "H", "--", "ls", "--timeout", "5m"}, ""},
      {{"exec", "H", "--", "ls -l"}, ""},
      {{"exec", "H", "--", "cmd\tx", "--timeout=5m"},
       "pelk option '--timeout=5m' appears after `--` and would be sent to the remote command",
       "put pelk options before `--`: `pelk exec web1 --timeout 5m -- 'cmd'`"},
      {{"exec", "H", "--", "ls\u00a0-l", "--json"},
       "pelk option '--json' appears after `--` and would be sent to the remote command",
       "put pelk options before `--`: `pelk exec web1 --timeout 5m -- 'cmd'`"},
      {{"exec", "H", "--", "cmd x", "--timeouts"}, ""},
      {{"exec", "H", "--", "grep x", "C:/x"}, "remote command argument 'C:/x' is a Windows path", kGitBashHint},
      {{"exec", "H", "--", "grep x", "C:\\x"}, ""},
      {{"exec", "H", "--", "echo", "C:"}, ""},
      {{"session", "run", "s1", "--", "-x"}, "unknown option '-x' (a remote command cannot start with '-')",
       "see `pelk <command> --help`; the remote command goes after `--`"},
      {{"job", "start", "H", "--cwd", "d:/w", "--", "make"}, "remote path 'd:/w' is a Windows path", kGitBashHint},
      // A job's --env values are set on the host; exec's stay local text, as the Git Bash repair has it.
      {{"job", "start", "H", "--env", "A=/a", "-e", "DATA=C:/w", "--", "make"},
       "remote environment value 'DATA=C:/w' is a Windows path", kGitBashHint},
      {{"job", "start", "H", "--env", "DATA=/w", "--env", "C:/no-value", "--", "make"}, ""},
      {{"exec", "H", "--env", "DATA=C:/w", "--", "make"}, ""},
      {{"file", "read", "H", "C:/etc/hosts"}, "remote path 'C:/etc/hosts' is a Windows path", kGitBashHint},
      {{"file", "stat", "H", "/etc/hosts"}, ""},
      {{"upload", "H", "in.txt", "C:/Users/me/"}, "remote path 'C:/Users/me/' is a Windows path", kGitBashHint},
      {{"upload", "H", "C:/local.txt", "/tmp/"}, ""},
      {{"download", "H", "/var/log/app.log", "C:/Users/me/"}, ""},
      {{"download", "H", "/a", "Z:/b", "out"}, "remote path 'Z:/b' is a Windows path", kGitBashHint},
      {{"logs", "H", "--file", "C:/var/log/syslog"}, "remote path 'C:/var/log/syslog' is a Windows path", kGitBashHint},
      {{"cp", "C:/a", "H:/b"}, ""},
      {{"host", "show", "C:/x"}, ""},
  };
  for (const auto& c : cases) {
    // Names the failing row by its command line, since the rows carry no title.
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse(c.args);
    // Each row has to get through the parser, so that a refusal can only come from the check. The
    // command is read from the result next, hence an assertion that ends the test.
    ASSERT_TRUE(parsed) << parsed.error().text;
    auto checked = check_command_arguments(parsed->command);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      // The error may be read only when there is one, so a wrongly passing row stops here.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), (Error{ErrorCode::Usage, c.message, c.hint}));
    }
  }
}

}  // namespace
}  // namespace pelk::cli::test

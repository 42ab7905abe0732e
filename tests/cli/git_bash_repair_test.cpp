// Git Bash path repair on parsed command lines, with a made-up Git Bash environment.
#include "cli/git_bash_repair.h"

#include <gtest/gtest.h>

#include "cli/commands/parse_support.h"
#include "cli/commands/remote_args_check.h"

namespace pelk::cli {
namespace {

using test::Env;

// A command line is parsed, repair_git_bash_paths changes the command in place, and the tests
// compare the new values, the notice text and the number of cygpath runs. Surroundings stands in
// for the process environment, so no real Git Bash is needed. The values here have backslashes
// while the arguments have forward slashes, and the two must still match. EXEPATH names the `bin`
// folder, yet the root to be replaced is its parent, `C:/Program Files/Git`. As EXEPATH is set,
// cygpath is not asked.
const Env kGitBash{{"MSYSTEM", "MINGW64"},
                   {"TEMP", "C:\\Users\\ann\\AppData\\Local\\Temp"},
                   {"USERPROFILE", "C:\\Users\\ann"},
                   {"EXEPATH", "C:\\Program Files\\Git\\bin"}};

struct Surroundings {
  Env env;
  // What the fake cygpath answers; it stays nullopt, for no answer, unless a test sets it.
  std::optional<std::string> cygpath_output;
  int cygpath_runs = 0;
  // Notices are appended, so comparing the whole string also catches a second or unexpected one.
  std::string notices;

  // Both callbacks hold `this`, so the object must outlive the result and stay where it is; the
  // tests pass the result straight into the call.
  GitBashSurroundings get() {
    return {.env = test::env_of(env),
            .run_cygpath = [this] {
              ++cygpath_runs;
              return cygpath_output;
            },
            .notice = [this](std::string_view text) { notices += text; }};
  }
};

TEST(GitBashRepair, RestoresTheExamplesOfAnExecCommand) {
  // Equal pairs must stay untouched. `C:/Users/anna/x` begins with the text of the profile
  // `C:/Users/ann`, but a match has to end at a path separator. In `cat C:/Users/ann/x` the path
  // is not at the start of the word, while after `LOG=` it does count. Letter case is ignored, as
  // `c:/users/ANN` shows.
  const std::pair<std::string, std::string> cases[] = {
      {"C:/Users/ann/AppData/Local/Temp/build.log", "/tmp/build.log"},
      {"c:/users/ANN/AppData/Local/Temp", "/tmp"},
      {"LOG=C:/Users/ann/AppData/Local/Temp/x", "LOG=/tmp/x"},
      {"C:/Program Files/Git/usr/bin/env", "/usr/bin/env"},
      {"C:/Program Files/Git", "/"},
      {"C:/Users/ann/.ssh/config", "~/.ssh/config"},
      {"C:/Users/anna/x", "C:/Users/anna/x"},
      {"cat C:/Users/ann/x", "cat C:/Users/ann/x"},
      {"/tmp/x", "/tmp/x"},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    Surroundings s{.env = kGitBash};
    auto cli = test::parse({"exec", "web1", "--", given});
    ASSERT_TRUE(cli);
    repair_git_bash_paths(cli->command, s.get());
    EXPECT_EQ(std::get<ExecArgs>(cli->command.value).command.at(0), expected);
    EXPECT_EQ(s.notices, given == expected ? ""
                                           : "[pelk] restored remote path(s) rewritten by Git Bash: " + expected + "\n");
    EXPECT_EQ(s.cygpath_runs, 0);
  }
}

// One command line with the values its notice must list; an empty `notice` means that no notice
// appears at all.
struct CommandCase {
  std::vector<std::string_view> args;
  std::string notice;  // the restored values, as listed
};

TEST(GitBashRepair, TouchesOnlyTheRemoteArgumentsOfEachCommand) {
  // Local paths are left alone: of the two rewritten-looking paths of `upload`, only the second,
  // the remote target, becomes `/tmp/`, with its trailing slash kept.
  const CommandCase cases[] = {
      // exec: the words, then --cwd; its --env values stay.
      {{"exec", "h", "--cwd", "C:/Users/ann/srv", "--env", "X=C:/Users/ann/AppData/Local/Temp", "--",
        "C:/Users/ann/AppData/Local/Temp/a", "C:/Users/ann/AppData/Local/Temp/b"},
       "/tmp/a, /tmp/b, ~/srv"},
      // job start: words, --cwd, then --env values.
      {{"job", "start", "h", "--env", "X=C:/Users/ann/AppData/Local/Temp", "--", "ls"}, "X=/tmp"},
      {{"session", "run", "s1", "--", "cat", "C:/Users/ann/AppData/Local/Temp/x"}, "/tmp/x"},
      {{"file", "read", "h", "C:/Program Files/Git/etc/hosts"}, "/etc/hosts"},
      {{"file", "ls", "h", "C:/Users/ann"}, "~"},
      {{"download", "h", "C:/Users/ann/AppData/Local/Temp/a.txt", "out"}, "/tmp/a.txt"},
      {{"upload", "h", "C:/Users/ann/AppData/Local/Temp/in.txt", "C:/Users/ann/AppData/Local/Temp/"}, "/tmp/"},
      {{"logs", "h", "--file", "C:/Users/ann/AppData/Local/Temp/app.log"}, "/tmp/app.log"},
      {{"cp", "C:/Users/ann/AppData/Local/Temp/a", "h:/x"}, ""},
      {{"status", "C:/Users/ann"}, ""},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(test::joined(c.args));
    Surroundings s{.env = kGitBash};
    auto cli = test::parse(c.args);
    ASSERT_TRUE(cli) << cli.error().text;
    repair_git_bash_paths(cli->command, s.get());
    // The comparison is exact, so it fixes the order in which values are examined as well as which
    // ones are changed.
    EXPECT_EQ(s.notices, c.notice.empty() ? "" : "[pelk] restored remote path(s) rewritten by Git Bash: " + c.notice + "\n");
  }
}

// The repair and the argument check read one list of remote arguments: each remote argument Git
// Bash rewrote is refused as it came and passes once turned back.
TEST(GitBashRepair, WhatTheCheckRefusesAsRewrittenTheRepairTurnsBack) {
  const std::vector<std::string_view> cases[] = {
      {"exec", "h", "--", "C:/Users/ann/AppData/Local/Temp/a"},
      {"exec", "h", "--cwd", "C:/Users/ann/srv", "--", "ls"},
      {"session", "run", "s1", "--", "C:/Program Files/Git/usr/bin/env"},
      {"job", "start", "h", "--", "C:/Users/ann/AppData/Local/Temp/run.sh"},
      {"job", "start", "h", "--cwd", "C:/Users/ann/AppData/Local/Temp", "--", "make"},
      {"job", "start", "h", "--env", "LOG=C:/Users/ann/AppData/Local/Temp/x", "--", "make"},
      {"file", "stat", "h", "C:/Program Files/Git/etc/hosts"},
      {"upload", "h", "in.txt", "C:/Users/ann/AppData/Local/Temp/"},
      {"download", "h", "C:/Users/ann/AppData/Local/Temp/a.txt", "out"},
      {"logs", "h", "--file", "C:/Users/ann/AppData/Local/Temp/app.log"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(test::joined(args));
    Surroundings s{.env = kGitBash};
    auto cli = test::parse(args);
    ASSERT_TRUE(cli) << cli.error().text;
    // The check has to run first, since the repair changes this same command object.
    EXPECT_FALSE(check_command_arguments(cli->command));
    repair_git_bash_paths(cli->command, s.get());
    // A notice proves that the repair changed something, so the second check passes because of it.
    EXPECT_NE(s.notices, "");
    auto checked = check_command_arguments(cli->command);
    EXPECT_TRUE(checked) << checked.error().message;
  }
}

TEST(GitBashRepair, TheRepairedCommandHoldsTheNewValues) {
  Surroundings s{.env = kGitBash};
  auto cli = test::parse({"download", "h", "C:/Users/ann/AppData/Local/Temp/a.txt", "C:/Users/ann/out"});
  ASSERT_TRUE(cli);
  repair_git_bash_paths(cli->command, s.get());
  // The local target stays as typed, although the profile rule would turn it into `~/out`.
  EXPECT_EQ(std::get<Download>(cli->command.value).paths,
            (std::vector<std::string>{"/tmp/a.txt", "C:/Users/ann/out"}));
}

TEST(GitBashRepair, WithoutMsystemNothingHappens) {
  Env env = kGitBash;
  env.erase("MSYSTEM");
  // With EXEPATH gone too, cygpath would be the next source for the root, so zero runs shows that
  // it is not even asked. TEMP and USERPROFILE remain and could still yield rules.
  env.erase("EXEPATH");
  Surroundings s{.env = env};
  auto cli = test::parse({"exec", "h", "--", "C:/Users/ann/AppData/Local/Temp/x"});
  ASSERT_TRUE(cli);
  auto before = cli->command;
  repair_git_bash_paths(cli->command, s.get());
  EXPECT_EQ(cli->command, before);
  EXPECT_EQ(s.cygpath_runs, 0);
  EXPECT_EQ(s.notices, "");
}

TEST(GitBashRepair, AskingCygpathWhenExepathIsUnset) {
  // An empty MSYSTEM still counts as Git Bash: its presence decides, not its value.
  Env env{{"MSYSTEM", ""}};
  // Blanks, the line break and the trailing slash must be trimmed, which leaves `D:/tools/Git` as
  // the prefix.
  Surroundings s{.env = env, .cygpath_output = "  D:/tools/Git/ \n"};
  // Once per call, also when the command has nothing to examine.
  auto audit = test::parse({"audit"});
  ASSERT_TRUE(audit);
  repair_git_bash_paths(audit->command, s.get());
  EXPECT_EQ(s.cygpath_runs, 1);
  auto cli = test::parse({"exec", "h", "--", "D:/tools/Git/usr/bin/env"});
  ASSERT_TRUE(cli);
  repair_git_bash_paths(cli->command, s.get());
  EXPECT_EQ(s.cygpath_runs, 2);
  EXPECT_EQ(std::get<ExecArgs>(cli->command.value).command.at(0), "/usr/bin/env");
}

TEST(GitBashRepair, RulesInTheirOrderAndOnlyWhenUsable) {
  struct Case {
    Env env;
    std::optional<std::string> cygpath;
    std::vector<RestoreRule> rules;
  };
  const Case cases[] = {
      // The temporary folder inside the profile still comes first.
      {kGitBash,
       std::nullopt,
       {{"C:/Users/ann/AppData/Local/Temp", "/tmp"}, {"C:/Program Files/Git", ""}, {"C:/Users/ann", "~"}}},
      {{{"TEMP", ""}, {"TMP", "\\/\\"}, {"USERPROFILE", "C:\\Users\\bo\\"}, {"EXEPATH", "C:\\"}},
       "C:/never",
       {{"C:/Users/bo", "~"}}},
      {{{"EXEPATH", ""}}, "C:/never", {}},
      {{{"EXEPATH", "C:\\Git\\usr\\bin\\"}}, std::nullopt, {{"C:/Git", ""}}},
      {{}, std::nullopt, {}},
      {{{"TMP", "C:\\T"}}, "E:/Git", {{"C:/T", "/tmp"}, {"E:/Git", ""}}},
  };
  for (const Case& c : cases) {
    Surroundings s{.env = c.env, .cygpath_output = c.cygpath};
    EXPECT_EQ(restore_rules(s.get()), c.rules);
  }
}

}  // namespace
}  // namespace pelk::cli

// The real binary: where help, errors and the placeholder line go, and the exit codes.
#include <gtest/gtest.h>

#include "cli/pelk_home.h"
#include "support/process.h"

namespace pelk::test {
namespace {

// Runs the real binary with given arguments and checks which stream the text lands on and with
// what exit code. Most tests go through this helper, which passes no --home and removes four PELK_
// variables of the caller, so a developer's own settings cannot change the outcome. A variable the
// test sets itself is taken off that removal list first. The last test uses a PelkHome instead,
// because its `host list` has to succeed on an empty data folder.
ProcessResult pelk(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), pelk_binary());
  ProcessOptions options;
  options.env = std::move(env);
  options.unset_env = {"PELK_JSON", "PELK_NO_DAEMON", "PELK_HOME", "PELK_AGENT"};
  for (const auto& [k, v] : options.env) {
    std::erase(options.unset_env, k);
  }
  return run_process(args, options);
}

TEST(Program, HelpGoesToStdoutAndExitsZero) {
  auto r = pelk({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.err.empty());
  EXPECT_TRUE(r.out.starts_with("SSH client for AI agents:")) << r.out;
  EXPECT_NE(r.out.find("\nUsage: pelk <COMMAND>\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("Run `pelk guide` for the agent manual.\n"));
}

TEST(Program, ExecHelp) {
  auto r = pelk({"exec", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Run a command on one or more hosts (`web1`, `web1,db1`, `@group` or `@tag`, `@all`)\n"
                                "\nUsage: pelk exec [OPTIONS] <HOST> <COMMAND>...\n"))
      << r.out;
  // The run of spaces is part of the check: it pins the column where the option descriptions
  // start.
  EXPECT_NE(r.out.find("      --yield <YIELD_TIME>       Wait this long"), std::string::npos) << r.out;
}

TEST(Program, BadOptionIsAUsageErrorOnStderr) {
  // Host and command are both present, so the unknown option is the only thing wrong.
  auto r = pelk({"exec", "--bogus", "H", "ls"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err,
            "error: unexpected argument '--bogus' found\n\n"
            "  tip: to pass '--bogus' as a value, use '-- --bogus'\n\n"
            "Usage: pelk exec [OPTIONS] <HOST> <COMMAND>...\n\n"
            "For more information, try '--help'.\n");
}

struct ExitCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int exit_code;
  // True means text on standard output and nothing on standard error; false means exactly the
  // reverse.
  bool on_stdout;
};

TEST(Program, ExitCodes) {
  const ExitCase cases[] = {
      {{}, {}, 64, false},                          // the root help, as a usage failure
      {{"-h"}, {}, 0, true},
      {{"help", "session", "send"}, {}, 0, true},
      {{"--version"}, {}, 0, true},
      {{"secret"}, {}, 64, false},                  // its help, as a usage failure
      {{"op", "--help"}, {}, 0, true},
      {{"stauts", "h"}, {}, 64, false},
      {{"--no-wait"}, {}, 64, false},
      {{"host", "list"}, {{"PELK_JSON", "maybe"}}, 64, false},
      {{"session", "send", "N", "--until"}, {}, 64, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed
  // arguments tell which row it was.
  for (const ExitCase& c : cases) {
    auto r = pelk(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out.empty(), !c.on_stdout) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err.empty(), c.on_stdout) << testing::PrintToString(c.args);
  }
}

// The switches an agent's environment sets the way shells usually spell them.
TEST(Program, FlagVariablesTakeTheUsualSpellings) {
  PelkHome home;
  // The "[]" shows that "1" switched JSON on, and that the fresh folder holds no hosts. For "yes"
  // the exit code shows only that the spelling is accepted.
  auto json = home.run({"host", "list"}, {}, {{"PELK_JSON", "1"}, {"PELK_NO_DAEMON", "yes"}});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  // "0" and the empty string are accepted too, and "0" leaves the output as plain text.
  auto plain = home.run({"host", "list"}, {}, {{"PELK_JSON", "0"}, {"PELK_NO_DAEMON", ""}});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_FALSE(plain.out.starts_with("[")) << plain.out;
  auto bad = home.run({"host", "list"}, {}, {{"PELK_NO_DAEMON", "enabled"}});
  EXPECT_EQ(bad.exit_code, 64);
  EXPECT_NE(bad.err.find("PELK_NO_DAEMON"), std::string::npos) << bad.err;
  // The message has to name the variable, not the matching option, which the caller never typed.
  EXPECT_EQ(bad.err.find("--no-daemon"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace pelk::test

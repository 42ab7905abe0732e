// Main as a process sees it: how a failure is reported (text on standard error, or one JSON line
// on standard output), the exit code of its kind, and the `cli` event of every command.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/pelk_home.h"

namespace pelk::test {
namespace {

// The text and the JSON row of `secret set` are both built from these two strings, and output is
// compared byte for byte, so a change to pelk's wording has to be made here too.
const std::string kNoPromptMessage = "no terminal and no desktop dialog for a hidden prompt";
const std::string kNoPromptHint = "the user runs this command in their own terminal window, or pipes the value with --stdin";

// One command line with the complete answer expected from it. Both streams are compared for
// equality, so an empty `out` or `err` asserts that nothing was written there.
struct ReportCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int exit_code;
  std::string out;
  std::string err;
};

// Walks a table in which each row expects a failure: text rows put the whole report on standard
// error, rows with a JSON answer put one line on standard output and leave standard error empty.
TEST(Main, ReportsAFailureInTheFormAsked) {
  const ReportCase cases[] = {
      {{"secret", "set", "DB"}, {}, 64, "", "error[USAGE]: " + kNoPromptMessage + "\nhint: " + kNoPromptHint + "\n"},
      {{"--json", "secret", "set", "DB"},
       {},
       64,
       R"({"error":{"code":"USAGE","message":")" + kNoPromptMessage + R"(","hint":")" + kNoPromptHint + "\"}}\n",
       ""},
      {{"secret", "rm", "x"}, {}, 66, "", "error[NOT_FOUND]: no secret 'x'\n"},
      {{"secret", "rm", "x", "--json"}, {}, 66, R"({"error":{"code":"NOT_FOUND","message":"no secret 'x'"}})" "\n", ""},
      // The remote-argument check refuses before the arm runs.
      {{"exec", "web1", "--", "-la"},
       {},
       64,
       "",
       "error[USAGE]: unknown option '-la' (a remote command cannot start with '-')\n"
       "hint: see `pelk <command> --help`; the remote command goes after `--`\n"},
      {{"--no-daemon", "exec", "web1", "--no-wait", "--id", "op7", "--", "ls"},
       {},
       64,
       "",
       "error[USAGE]: 'exec_start' needs the daemon (sessions/forwards live there); drop --no-daemon\n"
       "hint: query `pelk operation status op7` before retrying; reuse --id op7 with identical arguments to avoid "
       "replay\n"},
      {{"host", "disconnect", "web1"},
       {},
       125,
       "",
       "error[DAEMON]: no daemon running\nhint: connections are pooled only by a running daemon; nothing to drop\n"},
      {{"--json", "--no-daemon", "op", "list"},
       {},
       64,
       R"({"error":{"code":"USAGE","message":"'operation_list' needs the daemon (sessions/forwards live there); drop --no-daemon"}})" "\n",
       ""},
      // A console that does not take UTF-8: JSON stays ASCII, text shows what the code page lacks as "?".
      {{"--json", "secret", "rm", "\xc3\xa9"},
       {{"PELK_OUTPUT_ENCODING", "gbk"}},
       66,
       R"({"error":{"code":"NOT_FOUND","message":"no secret '\u00e9'"}})" "\n",
       ""},
      {{"--json", "secret", "rm", "\xf0\x9f\x98\x80"},
       {{"PELK_OUTPUT_ENCODING", "gbk"}},
       66,
       R"({"error":{"code":"NOT_FOUND","message":"no secret '\ud83d\ude00'"}})" "\n",
       ""},
      {{"--json", "secret", "rm", "\xc3\xa9"},
       {{"PELK_OUTPUT_ENCODING", "utf-8"}},
       66,
       "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"no secret '\xc3\xa9'\"}}\n",
       ""},
      {{"secret", "rm", "\xf0\x9f\x98\x80"}, {{"PELK_OUTPUT_ENCODING", "gbk"}}, 66, "", "error[NOT_FOUND]: no secret '?'\n"},
      // A command line the parser refuses is answered with the parser's own text, `--json` or not.
      {{"--json", "exec"},
       {},
       64,
       "",
       "error: the following required arguments were not provided:\n  <HOST>\n  <COMMAND>...\n\nUsage: pelk exec "
       "<HOST> <COMMAND>...\n\nFor more information, try '--help'.\n"},
      {{"secret", "rm", "\xe4\xb8\xad"}, {{"PELK_OUTPUT_ENCODING", "gbk"}}, 66, "",
       "error[NOT_FOUND]: no secret '\xd6\xd0'\n"},
  };
  // One home serves all rows; a row that succeeded in storing something could change the answer of
  // a later one.
  PelkHome home;
  for (const ReportCase& c : cases) {
    // The rows share the same expectations below, so the arguments in the trace are what tells
    // which row failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = home.run(c.args, "", c.env);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Six runs leave four events: commands that fail while running are logged with their exit code and
// error kind, the last two calls are not.
TEST(Main, WritesOneCliEventPerCommand) {
  PelkHome home;
  home.run({"config"});
  home.run({"secret", "rm", "nope"});
  home.run({"--json", "--no-daemon", "op", "status", "x"});
  home.run({"key", "list", "--json"});
  home.run({"--help"});            // parse failures and help write nothing
  home.run({"secret", "--bogus"});

  auto lines = home.events();
  // Has to stop the test on a mismatch, since the loop uses the index of a line to read
  // `expected`.
  ASSERT_EQ(lines.size(), 4u);
  struct Expected {
    std::string command;
    int exit_code;
    // A JSON value rather than a string, so that one field can hold null for success and a code
    // for failure.
    nlohmann::ordered_json error_code;
  };
  // In the order of the runs above. The event carries the full command name, so `op status` is
  // expected as "operation status", and global options are not part of it.
  const Expected expected[] = {
      {"config", 0, nullptr}, {"secret rm", 66, "NOT_FOUND"}, {"operation status", 64, "USAGE"}, {"key list", 0, nullptr}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The ordered type keeps the keys as they stand in the line; plain `nlohmann::json` would sort
    // them and the check of their order below would mean nothing.
    auto event = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "pid", "event", "command", "exit_code", "error_code", "ms"}));
    EXPECT_EQ(event["event"], "cli");
    EXPECT_EQ(event["command"], expected[i].command);
    EXPECT_EQ(event["exit_code"], expected[i].exit_code);
    EXPECT_EQ(event["error_code"], expected[i].error_code);
    // The parser gives this type only to whole numbers without a minus sign, so a negative or
    // fractional duration fails.
    EXPECT_TRUE(event["ms"].is_number_unsigned());
  }
}

// Each pair is a configuration and the exit code `config` gives under it; `audit` has to succeed
// under both.
TEST(Main, NoEventsWhenTheConfigurationIsOffOrBroken) {
  const std::pair<std::string, int> cases[] = {
      {"event_log = false\n", 0},
      // Does not read: the command that needs the configuration fails, the others run without
      // an event log.
      {"exec_concurrency = \"many\"\n", 125},
  };
  for (const auto& [config, config_exit] : cases) {
    SCOPED_TRACE(config);
    // A new home for each case, with the file written before the first run, so the final check
    // sees only events of this configuration.
    PelkHome home;
    home.dir().write("config.toml", config);
    EXPECT_EQ(home.run({"audit"}).exit_code, 0);
    auto shown = home.run({"config"});
    EXPECT_EQ(shown.exit_code, config_exit);
    if (config_exit) {
      EXPECT_TRUE(shown.err.starts_with("error[IO]: toml parse: " + (home.path() / "config.toml").string() + ": TOML parse error"))
          << shown.err;
      // The reader's text ends with its cause; no blank line follows.
      EXPECT_TRUE(shown.err.ends_with("invalid type: string \"many\", expected usize\n")) << shown.err;
    }
    EXPECT_TRUE(home.events().empty());
  }
}

// A store file that does not read is reported on one line, as text and under --json alike: the
// position, the line it stands on and the reader's cause, never a line feed shown as "\\n".
TEST(Main, AStoreFileThatDoesNotReadIsOneReadableLine) {
  struct Case {
    std::string file;
    std::string text;
    std::vector<std::string> args;
    std::string message;  // after the file's path
  };
  // Columns count from 1 and point at the value: `exec_timeout_secs` has 17 characters and ` = `
  // three, so the value starts at 21; in `alias = "b"` it is 5 + 3, so 9.
  const Case cases[] = {
      {"config.toml", "exec_timeout_secs = \"x\"\n", {"config"},
       ": TOML parse error at line 1, column 21 of `exec_timeout_secs = \"x\"`: invalid type: string \"x\", expected u64"},
      {"hosts.toml", "[[hosts]]\nalias = \"a\"\nalias = \"b\"\n", {"host", "list"},
       ": TOML parse error at line 3, column 9 of `alias = \"b\"`: Error while parsing key-value pair: cannot redefine "
       "existing string 'alias'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PelkHome home;
    home.dir().write(c.file, c.text);
    const std::string path = (home.path() / c.file).string();
    // Only the configuration's message has the "toml parse: " prefix; the one for hosts.toml
    // starts with the path.
    const std::string message = (c.file == "config.toml" ? "toml parse: " : "") + path + c.message;
    auto text = home.run(c.args);
    EXPECT_EQ(text.exit_code, 125);
    EXPECT_EQ(text.err, "error[IO]: " + message + "\n");
    std::vector<std::string> json_args{"--json"};
    json_args.insert(json_args.end(), c.args.begin(), c.args.end());
    auto json = home.run(json_args);
    EXPECT_EQ(json.exit_code, 125);
    // With exceptions off, bad JSON gives a discarded value, so the assertion below can show the
    // output instead of the test ending in a throw.
    auto error = nlohmann::ordered_json::parse(json.out, nullptr, false);
    ASSERT_FALSE(error.is_discarded()) << json.out;
    // Compared after decoding, so the quotes escaped in the JSON line match the same string the
    // text form was checked against.
    EXPECT_EQ(error["error"]["message"], message);
  }
}

TEST(Main, AParseFailureOpensNoDataFolder) {
  TempDir dir;
  // A path inside the temporary folder that nothing has created, so its existence after the call
  // could only come from pelk.
  auto home = dir / "never";
  auto r = run_process({pelk_binary(), "--home", home.string(), "secret", "--bogus"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_FALSE(std::filesystem::exists(home));
}

// With the read end closed before the child starts, its first write to standard output already
// meets a broken pipe. The exit code must still be 0.
TEST(Main, AReaderThatWentAwayDoesNotChangeTheExitCode) {
  PelkHome home;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read what pelk writes
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Makes the pipe's write end the child's standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with SIGPIPE's default effect, whatever this test process does with it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The signal set takes effect only with this flag; without it an ignored SIGPIPE would be
  // inherited and the test could pass without proving anything.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args{pelk_binary(), "--home", home.path().string(), "config"};
  // The pointers refer into the strings of `args`, which must stay unchanged until the spawn; the
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ), 0);
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Death by SIGPIPE shows up here, and the exit status below has meaning only after a normal
  // exit.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With no daemon running, asking for its status and stopping it both count as success, and each
// call still logs its event.
TEST(Main, DaemonCommandsRunOnTheRunTime) {
  PelkHome home;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"daemon", "status"}, "daemon not running (it starts automatically on demand)\n"},
      {{"--json", "daemon", "status"}, "{\"running\":false}\n"},
      {{"--no-daemon", "daemon", "stop"}, "daemon was not running\n"},
  };
  for (const auto& [args, out] : cases) {
    auto r = home.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
  auto lines = home.events();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::ordered_json::parse(lines[2])["command"], "daemon stop");
}

// `--json` is accepted before the command and after it, and an empty list is printed as an empty
// array, not as nothing.
TEST(Main, JsonAnywhereGivesTheSameLine) {
  PelkHome home;
  auto before = home.run({"--json", "secret", "list"});
  auto after = home.run({"secret", "list", "--json"});
  EXPECT_EQ(before.out, "[]\n");
  EXPECT_EQ(after.out, before.out);
}

}  // namespace
}  // namespace pelk::test

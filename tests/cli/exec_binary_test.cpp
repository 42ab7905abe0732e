// pelk exec, pelk operation and the daemon-only commands through the real binary: the refusals
// that leave before a request is sent, the requests that need the daemon under --no-daemon, and
// the commands that only ask a running daemon when none runs. None of these starts a daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/pelk_home.h"

namespace pelk::test {
namespace {

class ExecBinaryTest : public ::testing::Test {
 protected:
  ProcessResult pelk(std::vector<std::string> args, std::string stdin_text = {}) {
    return home_.run(std::move(args), std::move(stdin_text), {{"XDG_RUNTIME_DIR", runtime_.path().string()}});
  }
  // No daemon was started: its run files and socket folder stay empty.
  void expect_no_daemon() {
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "run" / "daemon.pid"));
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.path())) << runtime_.path();
  }

  PelkHome home_;
  TempDir runtime_;
};

struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string err;  // text mode: the whole of standard error
};

TEST_F(ExecBinaryTest, RefusedBeforeAnythingIsSent) {
  const std::string needs = "needs the daemon (sessions/forwards live there); drop --no-daemon\n";
  const Case cases[] = {
      {{"exec", "web1", "--id", "x", "--", "ls"}, 64, "error[USAGE]: --id requires --no-wait or --yield\n"},
      {{"exec", "web1", "--stdin-file", "no-such-input.txt", "--", "cat"}, 66,
       "error[NOT_FOUND]: no-such-input.txt: No such file or directory\n"},
      {{"exec", "web1", "--timeout", "8d", "--", "ls"}, 64, "error[USAGE]: duration '8d' is longer than 7 days\n"},
      {{"exec", "web1", "--env", "NOEQUALS", "--", "ls"}, 64, "error[USAGE]: --env must be KEY=VALUE: 'NOEQUALS'\n"},
      {{"exec", "web1", "--env-secret", "A.B=s", "--", "ls"}, 64, "error[USAGE]: invalid variable name 'A.B'\n"},
      {{"op", "wait", "op1", "--timeout", "soon"}, 64,
       "error[USAGE]: invalid duration 'soon': unknown time unit 'soon'\n"},
      // Under --no-daemon the daemon-only requests are refused by name; a plain exec is not one.
      // A start that failed names the operation's id in its hint, whatever failed.
      {{"--no-daemon", "exec", "web1", "--no-wait", "--id", "op7", "--", "sleep 60"}, 64,
       "error[USAGE]: 'exec_start' " + needs +
           "hint: query `pelk operation status op7` before retrying; reuse --id op7 with identical arguments to avoid "
           "replay\n"},
      {{"--no-daemon", "exec", "web1", "--yield", "5s", "--id", "x", "--", "make"}, 64,
       "error[USAGE]: 'exec_start' " + needs +
           "hint: query `pelk operation status x` before retrying; reuse --id x with identical arguments to avoid "
           "replay\n"},
      {{"--no-daemon", "op", "status", "op1"}, 64, "error[USAGE]: 'operation_status' " + needs},
      {{"--no-daemon", "operation", "wait", "op1"}, 64, "error[USAGE]: 'operation_wait' " + needs},
      {{"--no-daemon", "op", "read", "op1"}, 64, "error[USAGE]: 'operation_read' " + needs},
      {{"--no-daemon", "op", "cancel", "op1"}, 64, "error[USAGE]: 'operation_cancel' " + needs},
      {{"--no-daemon", "op", "list"}, 64, "error[USAGE]: 'operation_list' " + needs},
      // A list of what only the daemon holds is refused too, never answered "none".
      {{"--no-daemon", "session", "list"}, 64, "error[USAGE]: 'session_list' " + needs},
      {{"--no-daemon", "forward", "list"}, 64, "error[USAGE]: 'forward_list' " + needs},
      // Starting a daemon means nothing when the engine runs in this process.
      {{"--no-daemon", "daemon", "start"}, 64, "error[USAGE]: 'daemon start' needs the daemon; drop --no-daemon\n"},
      {{"--no-daemon", "daemon", "restart", "--force"}, 64,
       "error[USAGE]: 'daemon restart' needs the daemon; drop --no-daemon\n"},
      // Only a running daemon holds pooled connections: without one, disconnect says so.
      {{"host", "disconnect", "web1"}, 125,
       "error[DAEMON]: no daemon running\nhint: connections are pooled only by a running daemon; nothing to drop\n"},
      {{"--no-daemon", "host", "disconnect", "web1"}, 125,
       "error[DAEMON]: no daemon running\nhint: connections are pooled only by a running daemon; nothing to drop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = pelk(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    if (c.err.find("invalid duration 'soon'") != std::string::npos) {
      EXPECT_TRUE(r.err.starts_with("error[USAGE]: invalid duration 'soon'")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }

    // The same in JSON: one line on standard output, nothing on standard error, the same code.
    // (--json goes first: after `--` it would belong to the remote command.)
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    auto j = pelk(json_args);
    EXPECT_EQ(j.exit_code, c.exit_code);
    EXPECT_EQ(j.err, "");
    auto line = nlohmann::ordered_json::parse(j.out);
    EXPECT_EQ(j.out.find('\n'), j.out.size() - 1);
    EXPECT_TRUE(c.err.starts_with("error[" + line["error"]["code"].get<std::string>() + "]: ")) << j.out;
  }
  expect_no_daemon();
}

TEST_F(ExecBinaryTest, DaemonCommandsWithoutADaemon) {
  auto r = pelk({"daemon", "stop", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "daemon was not running\n");
  r = pelk({"--json", "--no-daemon", "daemon", "stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"stopped\":false}\n");
  r = pelk({"--no-daemon", "daemon", "status"});
  EXPECT_EQ(r.out, "daemon not running (it starts automatically on demand)\n");
  expect_no_daemon();
}

TEST_F(ExecBinaryTest, EachCallLogsItsCliEvent) {
  pelk({"exec", "web1", "--id", "x", "--", "ls"});
  pelk({"--no-daemon", "op", "status", "op1"});
  pelk({"host", "disconnect", "web1"});
  auto lines = home_.events();
  ASSERT_EQ(lines.size(), 3u);
  const std::tuple<std::string, int, std::string> expected[] = {
      {"exec", 64, "USAGE"}, {"operation status", 64, "USAGE"}, {"host disconnect", 125, "DAEMON"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto event = nlohmann::ordered_json::parse(lines[i]);
    EXPECT_EQ(event["event"], "cli");
    EXPECT_EQ(event["command"], std::get<0>(expected[i]));
    EXPECT_EQ(event["exit_code"], std::get<1>(expected[i]));
    EXPECT_EQ(event["error_code"], std::get<2>(expected[i]));
  }
}

}  // namespace
}  // namespace pelk::test

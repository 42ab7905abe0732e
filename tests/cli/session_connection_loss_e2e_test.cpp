// A session whose host stops answering (its server processes stopped, the listener still up): the
// daemon's keepalives go unanswered and it drops the connection. Wherever a call finds that loss (a
// run waiting for a line the shell never took, a run whose command was running, a call on the idle
// session afterwards) it answers 69 with the lost connection, and `session list` says the same.
#include <signal.h>

#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/background_client.h"
#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

// Three unanswered keepalives two seconds apart drop the connection: only the stopped server is
// silent that long (a loaded machine leaves sshd unscheduled for far less).
constexpr const char* kQuickKeepalive = "keepalive_secs = 2\n";

// The stopped server processes go however the case ends, so none is left behind.
struct KillServerSessions {
  Sshd& sshd;
  ~KillServerSessions() { sshd.signal_sessions(SIGKILL); }
};

// The row of `session list` that names `name`.
std::string session_row(const std::string& list, const std::string& name) {
  std::istringstream rows(list);
  for (std::string row; std::getline(rows, row);) {
    if (row.find(fmt::format(" name={}  ", name)) != std::string::npos) return row;
  }
  return "no row for " + name + " in:\n" + list;
}

TEST(SessionConnectionLoss, ALostConnectionIsTheAnswerWhereverItIsFound) {
  struct Case {
    const char* name;
    bool persist;
    bool running;  // the command was running when the server stopped; else its line never reached the shell
    const char* listed;  // the state `session list` gives it after
    const char* said;    // what the run's answer says, {} the session's name
  };
  const Case cases[] = {
      {"a line the shell never took", false, false, "disconnected", "session {} lost its connection"},
      {"a command that was running", false, true, "disconnected", "[pelk {} disconnected]"},
      {"a persistent session's line its shell never took", true, false, "detached", "[pelk {} disconnected]"},
  };
  RemotePelk p(kQuickKeepalive);
  TempDir marks{"pelk-loss"};
  // A wait that never ends shows as a client killed at the hang limit.
  p.home().timeout_ms = static_cast<int>(std::chrono::milliseconds(kHangLimit).count());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("kc{}", n++);
    std::vector<std::string> open = {"session", "open", "web", "--name", name};
    if (c.persist) open.push_back("--persist");
    auto opened = p.run(open);
    ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
    auto set = p.run({"session", "run", name, "--", "X=kept; echo set"});
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;

    KillServerSessions kill{p.sshd()};
    const std::string go = (marks.path() / name).string();
    const std::vector<std::string> run = {
        "session", "run", name, "--timeout", "170s", "--",
        c.running ? fmt::format("echo be''gun; while [ ! -e {} ]; do sleep 0.05; done", shell_quote(go)) : "echo $X"};
    ProcessResult ran;
    if (c.running) {
      Background client(p, run);
      // The run's command has begun once its first line is on the screen.
      EXPECT_TRUE(wait_until([&] { return p.run({"session", "screen", name}).out.find("begun") != std::string::npos; }));
      ASSERT_GT(p.sshd().signal_sessions(SIGSTOP), 0);
      ran = client.wait();
    } else {
      ASSERT_GT(p.sshd().signal_sessions(SIGSTOP), 0);
      ran = p.run(run);
    }
    std::string said = c.said;
    said.replace(said.find("{}"), 2, name);
    EXPECT_EQ(ran.exit_code, 69) << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find(said), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ((ran.out + ran.err).find("has exited"), std::string::npos) << ran.out << ran.err;

    const std::string listed = session_row(p.run({"session", "list"}).out, name);
    EXPECT_NE(listed.find(fmt::format("  state={}  ", c.listed)), std::string::npos) << listed;
    if (c.persist) {
      // Its shell lives on in tmux: a later call reattaches it over a new connection.
      p.sshd().signal_sessions(SIGKILL);
      auto closed = p.run({"session", "close", name});
      EXPECT_EQ(closed.exit_code, 0) << closed.out << closed.err;
      continue;
    }
    // A later call on the idle session hears the same.
    auto again = p.run({"session", "run", name, "--", "true"});
    EXPECT_EQ(again.exit_code, 69) << again.out << again.err;
    EXPECT_NE(again.err.find(fmt::format("session {} lost its connection", name)), std::string::npos) << again.err;
  }
}

}  // namespace
}  // namespace pelk::test

// Calls that open a channel on a pooled connection whose server stopped answering (its sshd
// processes stopped, the listener still up): each ends within its own limit, or the fixed one for
// opening a channel, with TIMEOUT naming the host, and the next call connects anew and succeeds.
// (A run in a session opened before needs no new channel: its wait ends at its own --timeout.)
// A call that gives up only retires the connection: a session or a forward on it goes on once the
// server answers again.
#include <signal.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/held_port.h"
#include "support/tcp_peers.h"

namespace pelk::test {
namespace {

// The daemon's keepalive would give up on the silent server only after 3 x 300 s, far past the hang
// limit: a call that ends within it was ended by its own bound.
constexpr const char* kSlowKeepalive = "keepalive_secs = 300\n";

// The stopped server processes go on however the test ends, so none is left behind.
struct ResumeServer {
  Sshd& sshd;
  ~ResumeServer() { sshd.signal_sessions(SIGCONT); }
};

struct StallCase {
  std::string name;
  // The call to make once the server stopped, given a folder of files the server can read (it
  // runs on this machine).
  std::function<std::vector<std::string>(TempDir&)> call;
  // PELK_CHANNEL_OPEN_SECS for the daemon: the fixed bound of a call without a limit of its own.
  std::string open_secs;
  std::string message_start;
};

TEST(StalledConnection, ACallEndsWithinItsLimitAndTheNextConnectsAnew) {
  using Args = std::vector<std::string>;
  const StallCase cases[] = {
      // Only the call's own 5 s can end it: the fixed bound is longer than the hang limit.
      {"exec with --timeout", [](TempDir&) { return Args{"exec", "web", "--timeout", "5s", "--", "echo x"}; },
       "600", "host web did not answer opening a channel within "},
      {"exec without --timeout", [](TempDir&) { return Args{"exec", "web", "--", "echo x"}; }, "3",
       "host web did not answer opening a channel within 3s"},
      {"session open", [](TempDir&) { return Args{"session", "open", "web"}; }, "3",
       "host web did not answer opening a channel within 3s"},
      {"job start", [](TempDir&) { return Args{"job", "start", "web", "--", "true"}; }, "3",
       "host web did not answer opening a channel within 3s"},
      {"file read",
       [](TempDir& files) { return Args{"file", "read", "web", files.write("remote.txt", "text\n").string()}; },
       "3", "host web did not answer opening a channel within 3s"},
      {"cp download",
       [](TempDir& files) {
         const auto source = files.write("source.txt", "text\n");
         return Args{"cp", "web:" + source.string(), (files.path() / "copied.txt").string()};
       },
       "3", "host web did not answer opening a channel within 3s"},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemotePelk p(kSlowKeepalive);
    TempDir files{"pelk-stall"};
    const std::map<std::string, std::string> env = {{"PELK_CHANNEL_OPEN_SECS", c.open_secs}};
    // The daemon starts here, with the bound, and pools its connection to web.
    auto warm = p.run({"exec", "web", "--", "true"}, {}, env);
    ASSERT_EQ(warm.exit_code, 0) << warm.err;
    Args call = c.call(files);
    call.insert(call.begin(), "--json");
    const std::size_t connects = p.events("connect").size();
    ASSERT_EQ(connects, 1u);

    ResumeServer resume{p.sshd()};
    ASSERT_GT(p.sshd().signal_sessions(SIGSTOP), 0);
    // An unbounded wait shows as a run killed at the hang limit.
    p.home().timeout_ms = static_cast<int>(std::chrono::milliseconds(kHangLimit).count());
    auto stalled = p.run(call, {}, env);
    if (stalled.exit_code == 128 + SIGKILL) {
      ADD_FAILURE() << "still waiting at the hang limit";
      continue;  // the daemon waits on the same connection: the next call would hang as well
    }
    EXPECT_EQ(stalled.exit_code, 124) << stalled.out << stalled.err;
    auto answer = Json::parse(stalled.out, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      ADD_FAILURE() << "no answer: " << stalled.out << stalled.err;
      continue;
    }
    const Json error = answer.value("error", Json::object());
    EXPECT_EQ(error.value("code", ""), "TIMEOUT") << stalled.out;
    EXPECT_TRUE(error.value("message", "").starts_with(c.message_start)) << stalled.out;
    EXPECT_NE(error.value("hint", "").find("`pelk host test web`"), std::string::npos) << stalled.out;

    // The silent connection is retired: the next call makes a new one, whose server answers.
    auto next = p.run({"exec", "web", "--", "echo again"}, {}, env);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.out, "again\n");
    auto connect_events = p.events("connect");
    EXPECT_EQ(connect_events.size(), connects + 1);
    if (connect_events.size() == connects + 1) {
      EXPECT_EQ(connect_events.back()["replaced"], true);
    }
  }
}

// The server stops for a while and a call gives up on it: the session and the remote forward on
// the same connection keep it, and when the server goes on, so do they, the shell's variables
// intact and the forward never registered again; the next call gets a connection of its own.
TEST(StalledConnection, ASessionAndAForwardOutliveACallThatGaveUp) {
  RemotePelk p(kSlowKeepalive);
  // Only the call's own 3 s can end it: the fixed bound is longer than the hang limit.
  const std::map<std::string, std::string> env = {{"PELK_CHANNEL_OPEN_SECS", "600"}};
  auto opened = p.run({"session", "open", "web", "--name", "keep"}, {}, env);
  ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  auto set = p.run({"session", "run", "keep", "--", "X=keepme; echo set"}, {}, env);
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  EchoServer echo;
  ReservedPort held;
  const int rport = held.port();
  auto forward = p.run({"forward", "add", "web", "-R", fmt::format("{}:127.0.0.1:{}", rport, echo.port())}, {}, env);
  ASSERT_EQ(forward.exit_code, 0) << forward.out << forward.err;
  ASSERT_EQ(p.events("connect").size(), 1u);

  {
    ResumeServer resume{p.sshd()};
    ASSERT_GT(p.sshd().signal_sessions(SIGSTOP), 0);
    p.home().timeout_ms = static_cast<int>(std::chrono::milliseconds(kHangLimit).count());
    auto stalled = p.run({"exec", "web", "--timeout", "3s", "--", "true"}, {}, env);
    EXPECT_EQ(stalled.exit_code, 124) << stalled.out << stalled.err;
  }

  auto after = p.run({"--json", "session", "run", "keep", "--timeout", "60s", "--", "echo $X"}, {}, env);
  EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
  auto answer = Json::parse(after.out, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << after.out << after.err;
  if (answer.is_object()) {
    EXPECT_EQ(answer.value("output", ""), "keepme\n") << after.out;
  }

  TcpClient client;
  ASSERT_TRUE(client.connect(rport));
  client.send("through the kept connection");
  client.shutdown_write();
  EXPECT_EQ(client.read_all(), "through the kept connection");
  auto listed = Json::parse(p.run({"--json", "forward", "list"}, {}, env).out, nullptr, false);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
  EXPECT_EQ(listed[0].value("alive", false), true) << listed.dump();
  EXPECT_EQ(listed[0].value("reconnects", -1), 0) << listed.dump();

  auto next = p.run({"exec", "web", "--", "echo again"}, {}, env);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "again\n");
  auto connects = p.events("connect");
  EXPECT_EQ(connects.size(), 2u);
  if (connects.size() == 2) {
    EXPECT_EQ(connects.back()["replaced"], true);
  }
}

}  // namespace
}  // namespace pelk::test

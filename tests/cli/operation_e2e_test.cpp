// Recoverable operations end to end: started with exec --no-wait or --yield, read, listed, waited
// for, cancelled, and found again as unknown after the daemon died; the daemon that holds an
// active operation refuses to stop.
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"

namespace pelk::test {
namespace {

Json status_of(RemotePelk& p, const std::string& id) {
  auto r = p.run({"--json", "op", "status", id});
  return Json::parse(r.out, nullptr, false);
}

// Until the operation's command is running on the host (a file it made exists).
void wait_until_started(RemotePelk& p, const std::filesystem::path& marker) {
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); })) << marker;
  (void)p;
}

TEST(OperationEndToEnd, StartReadWaitAndList) {
  RemotePelk p;
  // The server runs on this machine: the command leaves its marker here, and runs on until the test
  // makes the release file, so "running" is certain while it is looked at.
  TempDir remote;
  const auto marker = remote.path() / "started";
  const auto release = remote.path() / "release";
  auto started = p.run({"exec", "web", "--no-wait", "--id", "build1", "--",
                        "echo begin; touch " + shell_quote(marker.string()) + "; while [ ! -e " + shell_quote(release.string()) +
                            " ]; do sleep 0.05; done; echo end"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(started.out.starts_with("operation=build1 state=")) << started.out;
  EXPECT_NE(started.out.find("\nread: pelk operation read build1\nwait: pelk operation wait build1\n"),
            std::string::npos)
      << started.out;
  wait_until_started(p, marker);

  auto status = p.run({"op", "status", "build1"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_TRUE(status.out.starts_with("operation=build1 state=running\n")) << status.out;

  // A wait that ends first reports the running operation and exits 124.
  auto early = p.run({"op", "wait", "build1", "--timeout", "1s"});
  EXPECT_EQ(early.exit_code, 124) << early.err;
  EXPECT_TRUE(early.out.starts_with("operation=build1 state=running\n")) << early.out;

  auto list = p.run({"op", "list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find("build1 running"), std::string::npos) << list.out;

  remote.write("release", "");
  auto done = p.run({"op", "wait", "build1"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "operation=build1 state=completed exit=0\nbegin\nend\n");

  auto read = p.run({"--json", "op", "read", "build1"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(Json::parse(read.out)["text"], "begin\nend\n");
  auto json_list = Json::parse(p.run({"--json", "op", "list"}).out);
  ASSERT_EQ(json_list.size(), 1u);
  EXPECT_EQ(json_list[0]["state"], "completed");

  // The same id with other arguments is refused; with the same ones it answers the same record.
  auto reuse = p.run({"exec", "web", "--no-wait", "--id", "build1", "--", "echo other"});
  EXPECT_EQ(reuse.exit_code, 64) << reuse.err;
}

// An id the daemon has no record of: every subcommand says so and names the command that lists
// the operations there are.
TEST(OperationEndToEnd, AnUnknownIdPointsToTheList) {
  RemotePelk p;
  const std::vector<std::vector<std::string>> cases = {
      {"op", "status", "nosuch"},
      {"op", "wait", "nosuch"},
      {"op", "read", "nosuch"},
      {"op", "cancel", "nosuch"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = p.run(args);
    EXPECT_EQ(r.exit_code, 66);
    EXPECT_EQ(r.err, "error[NOT_FOUND]: operation 'nosuch' not found\nhint: run `pelk op list`\n");
  }
}

TEST(OperationEndToEnd, YieldCancelAndStopRefusal) {
  RemotePelk p;
  auto yielded = p.run({"exec", "web", "--yield", "1s", "--id", "slow", "--", "echo started-and-running; sleep 300"});
  EXPECT_EQ(yielded.exit_code, 124) << yielded.err;
  EXPECT_TRUE(yielded.out.starts_with("operation=slow state=running\n")) << yielded.out;

  // The daemon holds an active operation: it will not stop, forced or not.
  for (const auto& args : std::vector<std::vector<std::string>>{{"daemon", "stop"}, {"daemon", "stop", "--force"}}) {
    auto stop = p.run(args);
    EXPECT_EQ(stop.exit_code, 75) << stop.err;
    EXPECT_TRUE(stop.err.starts_with("error[BUSY]: ")) << stop.err;
  }
  EXPECT_GT(p.daemon_pid(), 0);

  p.wait_for_output("slow", "started");
  auto cancel = p.run({"op", "cancel", "slow"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  auto waited = p.run({"op", "wait", "slow"});
  EXPECT_EQ(waited.exit_code, 130) << waited.err;
  EXPECT_TRUE(waited.out.starts_with("operation=slow state=cancelled exit=130\n")) << waited.out;
  auto record = status_of(p, "slow");
  EXPECT_EQ(record["result"][0]["cancelled"], true);
  EXPECT_EQ(record["result"][0]["killed"], true);

  auto stop = p.run({"daemon", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped\n");
}

TEST(OperationEndToEnd, AnOperationCutOffByADeadDaemonIsUnknown) {
  RemotePelk p;
  TempDir remote;
  const auto marker = remote.path() / "started";
  ASSERT_EQ(p.run({"exec", "web", "--no-wait", "--id", "cut", "--", "touch " + shell_quote(marker.string()) + "; sleep 30"}).exit_code,
            0);
  wait_until_started(p, marker);
  const pid_t first = p.daemon_pid();
  p.kill_daemon();

  // The next command starts a new daemon, which never runs the operation again.
  auto status = p.run({"op", "status", "cut"});
  EXPECT_EQ(status.exit_code, 125) << status.err;
  EXPECT_EQ(status.out, "operation=cut state=unknown\n");
  EXPECT_NE(status.err.find("command may have run"), std::string::npos) << status.err;
  EXPECT_NE(p.daemon_pid(), first);
  auto record = status_of(p, "cut");
  EXPECT_EQ(record["state"], "unknown");
  EXPECT_EQ(record["error"]["code"], "REMOTE");
  auto list = Json::parse(p.run({"--json", "op", "list"}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "unknown");
}

}  // namespace
}  // namespace pelk::test

// A client that goes away stops its work, and a forced stop answers what it cuts off: the real
// binary, its daemon and a real sshd on this machine (so the remote processes are visible here).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/background_client.h"
#include "cli/remote_pelk.h"
#include "core/text/shell_quote.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

// A foreground `exec` whose remote shell writes its pid to `pid_file`, then sleeps.
std::vector<std::string> sleeper(const std::string& pid_file) {
  const std::string path = shell_quote(pid_file);
  return {"exec", "web", "--", "echo $$ > " + path + ".tmp && mv " + path + ".tmp " + path + " && sleep 300"};
}

// Waits until the sleeper's remote shell has written its pid, and gives it (0 when the client ended first).
pid_t remote_pid_of(const Background& client, const std::string& pid_file) {
  if (!wait_until([&] { return std::filesystem::exists(pid_file) || client.finished; }) || client.finished) return 0;
  return static_cast<pid_t>(std::stol(read_file(pid_file)));
}

TEST(ClientGone, AKilledForegroundExecKillsItsRemoteCommand) {
  RemotePelk p;
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);  // the daemon runs and the key is known
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string pid_file = (dir.path() / "remote.pid").string();
    Background client(p, sleeper(pid_file));
    const pid_t remote = remote_pid_of(client, pid_file);
    ASSERT_GT(remote, 0) << client.result.err;
    const pid_t pelk = find_client(pid_file);
    ASSERT_GT(pelk, 0);

    ASSERT_EQ(::kill(pelk, sig), 0);
    EXPECT_EQ(client.wait().exit_code, 128 + sig);
    // The daemon kills the command's process group and lets the request go.
    EXPECT_TRUE(wait_until([&] { return !process_alive(remote); }));
    EXPECT_TRUE(wait_until([&] { return requests_in_flight(p) == 0; }));
  }
  // Nothing keeps the daemon from an ordinary stop.
  auto stopped = p.run({"daemon", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "daemon stopped\n");
  auto execs = p.events("exec");
  ASSERT_EQ(execs.size(), 3u);
  for (std::size_t i = 1; i < execs.size(); ++i) {
    EXPECT_EQ(execs[i]["cancelled"], true);
    EXPECT_EQ(execs[i]["killed"], true);
  }
}

// A client stopped by a signal (Ctrl-C or a plain kill, no cancel sent) cancels its exec as before,
// and the exec event tells how the command ended: killed by pelk's TERM, not an unknown end.
TEST(ClientGone, TheExecEventOfAKilledClientSaysHowTheCommandEnded) {
  RemotePelk p;
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
  TempDir dir;
  const std::string release = (dir.path() / "release").string();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string pid_file = (dir.path() / ("remote-" + std::to_string(sig) + ".pid")).string();
    // Ends by itself only once the test releases it.
    const std::string path = shell_quote(pid_file);
    const std::string command = "echo $$ > " + path + ".tmp && mv " + path + ".tmp " + path +
                                " && while [ ! -e " + shell_quote(release) + " ]; do sleep 0.1; done";
    Background client(p, {"exec", "web", "--", command});
    const pid_t remote = remote_pid_of(client, pid_file);
    ASSERT_GT(remote, 0) << client.result.err;
    const pid_t pelk = find_client(pid_file);
    ASSERT_GT(pelk, 0);
    const std::size_t before = p.events("exec").size();

    ASSERT_EQ(::kill(pelk, sig), 0);
    EXPECT_EQ(client.wait().exit_code, 128 + sig);
    std::vector<Json> execs;
    ASSERT_TRUE(wait_until([&] { return (execs = p.events("exec")).size() > before; }));
    const Json& e = execs.back();
    EXPECT_EQ(e["ok"], true) << e.dump();
    EXPECT_EQ(e["cancelled"], true) << e.dump();
    EXPECT_EQ(e["timed_out"], false) << e.dump();
    EXPECT_EQ(e["killed"], true) << e.dump();
    EXPECT_EQ(e["signal"], "TERM") << e.dump();
    EXPECT_EQ(e["exit_code"], nullptr) << e.dump();
    EXPECT_EQ(e["state"], "completed") << e.dump();
    EXPECT_FALSE(process_alive(remote));
  }
  dir.write("release", "");
}

// A download whose client dies stops at its next block: the request ends and the final file never
// appears.
TEST(ClientGone, AKilledDownloadStopsCopying) {
  // Far more than a loaded machine copies before the kill lands.
  constexpr std::uint64_t kBig = 8ull << 30;
  RemotePelk p;
  TempDir remote_dir, local_dir;
  const auto big = remote_dir.path() / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    f.seekp(kBig - 1);  // sparse: cheap to make, long to copy
    f.put('x');
  }
  const auto target = local_dir.path() / "big.bin";
  const auto part = local_dir.path() / ".big.bin.pelk-part";
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
  Background client(p, {"download", "web", big.string(), target.string()});
  // The client first, then the first bytes of the copy: the kill lands while the copy runs.
  pid_t pelk = 0;
  ASSERT_TRUE(wait_until([&] { return (pelk = find_client(big.string())) > 0 || client.finished; }));
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return std::filesystem::file_size(part, ec) > 0 || client.finished;
  }));
  ASSERT_FALSE(client.finished) << client.result.err;
  ASSERT_GT(pelk, 0);
  ASSERT_EQ(::kill(pelk, SIGKILL), 0);
  EXPECT_EQ(client.wait().exit_code, 128 + SIGKILL);

  EXPECT_TRUE(wait_until([&] { return requests_in_flight(p) == 0; }));
  EXPECT_FALSE(std::filesystem::exists(target));
  // What arrived is either gone or kept as a part to resume from, never the whole file.
  std::error_code ec;
  const auto kept = std::filesystem::file_size(part, ec);
  EXPECT_TRUE(ec || kept < kBig) << kept;
  auto stopped = p.run({"daemon", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// `daemon stop --force` waits its grace for the requests in flight, then cancels what is still
// running and answers each of them with the stop.
TEST(ClientGone, AForcedStopAnswersTheRequestsItCutsOff) {
  RemotePelk p;
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
  TempDir dir;
  const std::string pid_file = (dir.path() / "remote.pid").string();
  Background client(p, sleeper(pid_file));
  const pid_t remote = remote_pid_of(client, pid_file);
  ASSERT_GT(remote, 0) << client.result.err;

  auto refused = p.run({"daemon", "stop"});
  EXPECT_EQ(refused.exit_code, 75);
  auto stopped = p.run({"daemon", "stop", "--force"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "daemon stopped\n");

  auto cut = client.wait();
  EXPECT_EQ(cut.exit_code, 125);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err,
            "error[DAEMON]: the daemon was stopped while this request ran; the request was cancelled\n"
            "hint: it may have run in part; run it again (a new daemon starts on demand)\n");
  EXPECT_TRUE(wait_until([&] { return !process_alive(remote); }));
}

}  // namespace
}  // namespace pelk::test

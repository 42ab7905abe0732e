// The daemon's stop and start paths end to end: the real binary, its daemon and a real sshd on
// this machine. A stop turns new requests away at once (never held, then cut off; never a reset
// connection); an unforced stop lets what it admitted finish and answer; a forced one cuts it off
// and its audit line says so. A daemon that cannot start says why at once, and a daemon never
// keeps its starter's working folder.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cli/background_client.h"
#include "cli/remote_pelk.h"
#include "core/channel/line_io.h"
#include "core/runtime.h"
#include "core/text/shell_quote.h"
#include "engine/daemon/daemon_socket.h"
#include "engine/daemon/round_trip.h"
#include "support/async_run.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

const std::string kStopping = "error[BUSY]: daemon is stopping; request was not dispatched\n";

bool daemon_alive(pid_t pid) { return pid > 0 && process_runs(pid); }

// Until a stop has begun: from then on `daemon status` is refused as stopping.
void wait_for_stop_to_begin(RemotePelk& p) {
  ASSERT_TRUE(wait_until([&] { return p.run({"daemon", "status"}).err == kStopping; }));
}

// What a client sees while a daemon stops: an answer, the stopping refusal, or no daemon; never a
// reset or closed connection.
void expect_a_clean_answer(const ProcessResult& r) {
  const bool answered = r.exit_code == 0;
  const bool refused = r.exit_code == 75 && r.err == kStopping;
  EXPECT_TRUE(answered || refused) << r.exit_code << ": " << r.err;
}

const Json* audit_line_of(const std::vector<Json>& audit, const std::string& command) {
  for (const auto& line : audit) {
    if (line.value("action", "") == "exec" && line.value("command", "") == command) return &line;
  }
  return nullptr;
}

// A shutdown sent straight to the daemon, as a client replacing a daemon of another build sends
// it: the request it admitted runs on past the stop's 10 s wait, finishes and is answered, while
// every request that comes after the stop began is refused at once and never runs.
TEST(DaemonStop, AnUnforcedStopLetsWhatItAdmittedFinish) {
  RemotePelk p;
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
  const pid_t daemon = p.daemon_pid();
  TempDir dir;
  const auto started = dir.path() / "started";
  const auto go = dir.path() / "go";
  const auto during = dir.path() / "during";
  const std::string long_command =
      "touch " + shell_quote(started.string()) + "; while [ ! -e " + shell_quote(go.string()) +
      " ]; do sleep 0.05; done; echo finished; exit 3";
  Background client(p, {"exec", "web", "--", long_command});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started) || client.finished; }));
  ASSERT_FALSE(client.finished) << client.result.err;

  std::optional<RoundTripOutcome> stopped;
  std::thread stopper([&] {
    ScopedEnv runtime("XDG_RUNTIME_DIR", p.environment().at("XDG_RUNTIME_DIR"));
    const DataDir home{p.path()};
    const Request shutdown{req::Shutdown{}};
    stopped = run_async<RoundTripOutcome>(
        [&](asio::any_io_executor) { return client_round_trip(home, shutdown); });
  });
  wait_for_stop_to_begin(p);
  auto refused = p.run({"exec", "web", "--", "touch " + shell_quote(during.string())});
  EXPECT_EQ(refused.exit_code, 75);
  EXPECT_EQ(refused.err, kStopping);

  // The shutdown gives up waiting after its 10 s and is answered; the daemon stays for the request.
  stopper.join();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, RoundTripOutcome::Kind::Reply) << stopped->error.message;
  EXPECT_TRUE(daemon_alive(daemon));
  expect_a_clean_answer(p.run({"daemon", "status"}));
  EXPECT_FALSE(client.finished);
  // A line whose token is not the daemon's (a client that read the token file after a stopping
  // daemon removed it) is told the daemon is stopping, as a whole line is, before it has arrived.
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", p.environment().at("XDG_RUNTIME_DIR"));
    const DataDir home{p.path()};
    const std::string answer = run_async<std::string>([&](asio::any_io_executor) -> asio::awaitable<std::string> {
      auto connection = co_await connect_daemon_socket(home);
      if (!connection) co_return "connect failed: " + connection.error().message;
      const std::string line = R"({"token":"","version":"x","client_pid":1,"request":{"method":"ping"}})";
      (void)co_await write_json_line(connection->stream, line);
      auto got = co_await read_json_line(connection->stream);
      co_return got ? *got : got.error().message;
    });
    EXPECT_EQ(answer, R"({"error":{"code":"BUSY","message":"daemon is stopping; request was not dispatched"}})");
  }

  dir.write("go", "");
  auto finished = client.wait();
  EXPECT_EQ(finished.exit_code, 3) << finished.err;
  EXPECT_EQ(finished.out, "finished\n");
  EXPECT_TRUE(wait_until([&] { return !daemon_alive(daemon); }));
  EXPECT_FALSE(std::filesystem::exists(during));
  EXPECT_NE(read_file(p.path() / "run" / "daemon.log").find("stopping with requests still in flight after 10s"),
            std::string::npos);

  auto audit = p.audit(3);
  const Json* line = audit_line_of(audit, long_command);
  ASSERT_TRUE(line) << audit.size();
  EXPECT_EQ((*line)["ok"], true) << *line;
  EXPECT_EQ((*line)["exit_code"], 3) << *line;
  EXPECT_FALSE(audit_line_of(audit, "touch " + shell_quote(during.string())));
}

// `daemon stop --force`: a request that comes during its grace is refused at once (not held, then
// dispatched and cut off); `daemon status` meanwhile answers or is refused, never reset; the
// request it cuts off is answered as stopped, and its audit line says so.
TEST(DaemonStop, AForcedStopRefusesNewRequestsAndAuditsWhatItCutsOff) {
  RemotePelk p;
  ASSERT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
  TempDir dir;
  const auto pid_file = dir.path() / "remote.pid";
  const auto during = dir.path() / "during";
  const std::string pid_path = shell_quote(pid_file.string());
  const std::string long_command =
      "echo $$ > " + pid_path + ".tmp && mv " + pid_path + ".tmp " + pid_path + " && sleep 300";
  Background client(p, {"exec", "web", "--", long_command});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file) || client.finished; }));
  ASSERT_FALSE(client.finished) << client.result.err;
  const pid_t remote = static_cast<pid_t>(std::stol(read_file(pid_file)));

  Background stop(p, {"daemon", "stop", "--force"});
  wait_for_stop_to_begin(p);
  auto refused = p.run({"exec", "web", "--", "touch " + shell_quote(during.string())});
  EXPECT_EQ(refused.exit_code, 75);
  EXPECT_EQ(refused.err, kStopping);
  int looks = 0;
  while (!stop.finished) {
    expect_a_clean_answer(p.run({"daemon", "status"}));
    ++looks;
  }
  EXPECT_GT(looks, 0);
  auto stopped = stop.wait();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "daemon stopped\n");

  auto cut = client.wait();
  EXPECT_EQ(cut.exit_code, 125);
  EXPECT_EQ(cut.err,
            "error[DAEMON]: the daemon was stopped while this request ran; the request was cancelled\n"
            "hint: it may have run in part; run it again (a new daemon starts on demand)\n");
  EXPECT_TRUE(wait_until([&] { return !process_runs(remote); }));
  EXPECT_FALSE(std::filesystem::exists(during));

  auto audit = p.audit(3);
  const Json* line = audit_line_of(audit, long_command);
  ASSERT_TRUE(line) << audit.size();
  EXPECT_EQ((*line)["ok"], false) << *line;
  EXPECT_EQ((*line)["error"], "Daemon: the daemon was stopped while this request ran; the request was cancelled")
      << *line;
  EXPECT_FALSE(line->contains("exit_code")) << *line;
  EXPECT_FALSE(audit_line_of(audit, "touch " + shell_quote(during.string())));
  bool event_says_so = false;
  for (const auto& e : p.events("request")) {
    event_says_so = event_says_so || (e.value("command", "") == long_command && e.value("error_code", "") == "DAEMON");
  }
  EXPECT_TRUE(event_says_so);
}

// A daemon that fails to start for a reason of its own (not config.toml, which the client checks
// itself) is reported at once with that reason and its exit code, as --no-daemon reports it.
TEST(DaemonStart, ADaemonThatCannotStartSaysWhyAtOnce) {
  RemotePelk p;
  const std::map<std::string, std::string> bogus{{"PELK_SECRET_BACKEND", "bogus"}};
  auto in_process = p.run({"--no-daemon", "exec", "web", "--", "true"}, "", bogus);
  EXPECT_EQ(in_process.exit_code, 64);
  auto launched = p.run({"exec", "web", "--", "true"}, "", bogus);
  EXPECT_EQ(launched.exit_code, in_process.exit_code);
  EXPECT_EQ(launched.err, in_process.err);
  EXPECT_EQ(launched.err, "error[USAGE]: unknown PELK_SECRET_BACKEND 'bogus' (use keyring|file)\n");
  // The report was taken by the client; the daemon's log keeps the reason (the daemon writes it,
  // so the test waits for it).
  for (const auto& entry : std::filesystem::directory_iterator(p.path() / "run")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("daemon-start-")) << entry.path();
  }
  const auto log = p.path() / "run" / "daemon.log";
  EXPECT_TRUE(wait_until([&] {
    return read_file(log).find("daemon failed to start: unknown PELK_SECRET_BACKEND") != std::string::npos;
  })) << read_file(log);
  // Without the bad setting the next command starts a daemon as usual.
  EXPECT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
}

// The daemon works in its data folder, whatever folder the command that started it ran in: it
// never keeps a folder a user may want to delete.
TEST(DaemonStart, TheDaemonLeavesItsStartersFolder) {
  RemotePelk p;
  TempDir work;
  ProcessOptions options{.cwd = work.path().string()};
  options.env = p.environment();
  options.env["PELK_SECRET_BACKEND"] = "file";
  auto started = run_process({pelk_binary(), "--home", p.path().string(), "exec", "web", "--", "true"}, options);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_EQ(p.run({"daemon", "status"}).exit_code, 0);  // the fixture stops this daemon at its end
  const pid_t daemon = p.daemon_pid();
  ASSERT_GT(daemon, 0);
  std::error_code ec;
  auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(cwd, std::filesystem::canonical(p.path()));
  std::filesystem::remove_all(work.path());
  EXPECT_EQ(p.run({"exec", "web", "--", "true"}).exit_code, 0);
}

}  // namespace
}  // namespace pelk::test

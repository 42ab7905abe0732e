// The daemon as a real process: started on demand, refusing strangers, replaced by another build.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include "build_paths.h"
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/channel/daemon_refusal.h"
#include "core/channel/daemon_token.h"
#include "core/channel/line_io.h"
#include "core/protocol/response.h"
#include "engine/daemon/daemon_home.h"
#include "engine/daemon/daemon_socket.h"
#include "engine/daemon/launch.h"
#include "engine/daemon/round_trip.h"
#include "engine/daemon/serve.h"
#include "engine/engine_test_util.h"
#include "platform/local_socket.h"
#include "platform/local_stream.h"
#include "platform/process_liveness.h"
#include "support/async_run.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace pelk {
namespace {

using test::DaemonHome;

template <class T>
T run(std::function<asio::awaitable<T>()> body) {
  return test::run_async<T>([&](asio::any_io_executor) { return body(); });
}

TEST(DaemonProcess, StartsOnDemandAndStops) {
  DaemonHome h;
  auto status = h.pelk({"daemon", "status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "daemon not running (it starts automatically on demand)\n");
  EXPECT_TRUE(std::filesystem::is_empty(h.dir.run_dir()));  // asking never starts one

  auto started = h.pelk({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  std::string pid = test::read_file(h.dir.daemon_pid_path());
  EXPECT_EQ(started.out, "daemon running (pid " + pid + ")\n");
  EXPECT_EQ(test::read_file(h.dir.daemon_token_path()).size(), 32u);

  auto json_status = h.pelk({"--json", "daemon", "status"});
  auto value = JsonValue::parse(json_status.out);
  EXPECT_EQ(value["pid"].dump(), pid);
  EXPECT_EQ(value["version"], build_version_string());

  // A second daemon for the same home refuses to start, and says why in the daemon log.
  auto second = h.pelk({"daemon", "run"});
  EXPECT_EQ(second.exit_code, 125);
  EXPECT_EQ(second.err, "error[DAEMON]: a daemon is already running for this home\n");
  EXPECT_EQ(test::read_file(h.dir.daemon_pid_path()), pid);

  auto stopped = h.pelk({"daemon", "stop"});
  EXPECT_EQ(stopped.out, "daemon stopped\n");
  EXPECT_FALSE(std::filesystem::exists(h.dir.daemon_token_path()));
  EXPECT_FALSE(std::filesystem::exists(h.dir.daemon_pid_path()));
  // Neither its socket nor the socket's lock file stays behind once the process has gone.
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::is_empty(h.runtime.path() / "pelk"); }));
  std::string log = test::read_file(h.dir.daemon_log_path());
  EXPECT_NE(log.find("daemon failed to start: a daemon is already running for this home"), std::string::npos);
  EXPECT_TRUE(log.ends_with("] daemon stopped\n")) << log;
  EXPECT_EQ(h.pelk({"daemon", "stop"}).out, "daemon was not running\n");
  // The daemon ran this build's copy of the program, which stays for the next start.
  EXPECT_TRUE(std::filesystem::exists(h.dir.run_dir() / staged_daemon_name()));
  // The log's lines as they are: no blank line after them, nothing for none.
  auto last = h.pelk({"daemon", "logs", "--tail", "1"});
  EXPECT_TRUE(last.out.ends_with("] daemon stopped\n")) << last.out;
  EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 1) << last.out;
  EXPECT_EQ(h.pelk({"daemon", "logs", "--tail", "0"}).out, "");
  EXPECT_EQ(h.pelk({"--json", "daemon", "logs", "--tail", "0"}).out, "{\"log\":\"\"}\n");

  auto starts = test::read_json_lines(h.dir.event_log_path());
  bool client_start = false;
  for (auto& e : starts) client_start = client_start || (e["event"] == "client_daemon_start" && e["ok"] == true);
  EXPECT_TRUE(client_start);
}

TEST(DaemonProcess, OneDaemonPerDataFolderWhateverTheCallerSays) {
  DaemonHome h;
  ASSERT_EQ(h.pelk({"daemon", "start"}).exit_code, 0);
  const std::string pid = test::read_file(h.dir.daemon_pid_path());
  const std::string running = "daemon pid " + pid + " up ";
  const auto folder = h.home.path();
  test::TempDir elsewhere{"pelk-elsewhere"};
  struct Case {
    const char* what;
    std::string home;
    std::string cwd;
    std::map<std::string, std::string> env;
    std::string status;
  };
  const Case cases[] = {
      {"other USER and USERNAME", folder.string(), "", {{"USER", "someone"}, {"USERNAME", "else"}}, running},
      {"the folder written relative to its parent", folder.filename().string(), folder.parent_path().string(), {},
       running},
      {"with a trailing slash", folder.string() + "/", "", {}, running},
      {"the same relative text from another folder", folder.filename().string(), elsewhere.path().string(), {},
       "daemon not running (it starts automatically on demand)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProcessOptions options{.env = c.env, .cwd = c.cwd};
    options.env.emplace("XDG_RUNTIME_DIR", h.runtime.path().string());
    auto status = test::run_process({test::pelk_binary(), "--home", c.home, "daemon", "status"}, options);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with(c.status)) << status.out;
  }
  EXPECT_EQ(test::read_file(h.dir.daemon_pid_path()), pid);
}

// A configuration the daemon cannot serve with is reported at once, by the client and by the
// daemon itself, and leaves nothing behind for later clients to wait on.
TEST(DaemonProcess, ABadConfigurationIsReportedBeforeAnythingIsWritten) {
  DaemonHome h;
  h.home.write("config.toml", "exec_concurrency = 0\n");
  const std::string reason =
      "exec_concurrency, exec_per_host, operation_limit and output_file_max_bytes must be positive";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"daemon", "start"}}, {{"exec", "web", "--", "true"}}, {{"daemon", "run"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    auto r = h.pelk(c.args);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.err, "error[USAGE]: " + reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(h.dir.daemon_token_path()));
    EXPECT_FALSE(std::filesystem::exists(h.dir.daemon_pid_path()));
    EXPECT_FALSE(std::filesystem::exists(h.runtime.path() / "pelk") &&
                 !std::filesystem::is_empty(h.runtime.path() / "pelk"));
  }
  // The daemon that was asked to run says why in its log.
  EXPECT_NE(test::read_file(h.dir.daemon_log_path()).find("daemon failed to start: " + reason), std::string::npos);

  // Once mended, the next command starts a daemon as usual.
  h.home.write("config.toml", "exec_concurrency = 4\n");
  EXPECT_EQ(h.pelk({"daemon", "start"}).exit_code, 0);
}

// A daemon that cannot write its files says which one and why, at once, and leaves none of them (an
// empty pid file, a token, a socket, a half copy of the program) for later clients to trip over; once
// there is room it starts.
TEST(DaemonProcess, AStartOnAFullDiskNamesTheFileAndLeavesNothingBehind) {
  struct Case {
    std::string what;
    bool staged_before;   // the program's copy for this build was made while there was room
    std::uintmax_t room;  // bytes given back after the disk was filled
    std::string error_start;
    int calls = 1;  // made at once: a daemon may find another's socket before that one gives up
  };
  const auto program_bytes = std::filesystem::file_size(test::pelk_binary());
  // The copy's failure names the program and the copy, and says what room the copy needs and that
  // pelk also runs without the daemon.
  const std::string copy_failed =
      "error[IO]: copy daemon executable: " + std::filesystem::canonical(test::pelk_binary()).string() + " to ";
  const Case cases[] = {
      {"no room for the program's copy", false, 0, copy_failed},
      // Room for the store's small files, not for the whole program: the copy falls short.
      {"room for part of the program's copy", false, program_bytes / 2, copy_failed},
      {"nothing left", true, 0, "error[IO]: write "},
      {"room for one small file", true, 4096, "error[IO]: write "},
      {"nothing left, eight calls at once", true, 0, "error[IO]: write ", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::SmallDisk disk(program_bytes + (8 << 20));
    PELK_SKIP_UNLESS_MOUNTED(disk);
    test::TempDir runtime{"pelk-drt"};
    const auto home = disk.path() / "home";
    const test::ProcessOptions options{.env = {{"XDG_RUNTIME_DIR", runtime.path().string()}}};
    auto pelk = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv{test::pelk_binary(), "--home", home.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      return test::run_process(argv, options);
    };
    ASSERT_EQ(pelk({"daemon", "status"}).exit_code, 0);  // the data folder, made while there is room
    if (c.staged_before) {
      ASSERT_EQ(pelk({"daemon", "start"}).exit_code, 0);
      ASSERT_EQ(pelk({"daemon", "stop", "--force"}).exit_code, 0);
    }
    disk.fill();
    if (c.room > 0) {
      const auto filler = disk.path() / ".filler";
      std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - c.room);
    }

    std::vector<test::ProcessResult> results(c.calls);
    {
      std::vector<std::jthread> calls;
      for (int i = 0; i < c.calls; ++i) calls.emplace_back([&, i] { results[i] = pelk({"daemon", "start"}); });
    }
    for (const auto& started : results) {
      EXPECT_EQ(started.exit_code, 125) << started.err;
      // The file it failed on (the instance id, the token or the pid, as far as it got), by its path;
      // the program's copy in the launch's own words.
      EXPECT_TRUE(started.err.starts_with(c.error_start)) << started.err;
      if (c.staged_before) {
        EXPECT_NE(started.err.find(home.string() + "/"), std::string::npos) << started.err;
      } else {
        EXPECT_NE(started.err.find(" to " + (home / "run").string() + "/pelk-daemon-"), std::string::npos)
            << started.err;
        EXPECT_NE(started.err.find(".exe: No space left on device\nhint: the daemon runs from a copy of the program "
                                   "in the data folder, which needs " +
                                   std::to_string((program_bytes + 1048575) / 1048576) + " MiB free on its disk ("),
                  std::string::npos)
            << started.err;
        EXPECT_NE(started.err.find("run pelk with `--no-daemon` (no sessions or forwards)\n"), std::string::npos)
            << started.err;
      }
      EXPECT_NE(started.err.find(": No space left on device"), std::string::npos) << started.err;
    }
    for (const auto& entry : std::filesystem::directory_iterator(home / "run")) {
      const std::string name = entry.path().filename().string();
      // No pid, token, start report or temporary; the program's copy (and what its check found)
      // only where it was made before.
      if (c.staged_before && name.starts_with("pelk-daemon-") && name.ends_with(".exe")) continue;
      if (c.staged_before && name == "staged-program.json") continue;
      EXPECT_EQ(name, "daemon.log") << test::read_file(home / "run" / "daemon.log");
    }
    EXPECT_TRUE(!std::filesystem::exists(runtime.path() / "pelk") || std::filesystem::is_empty(runtime.path() / "pelk"));

    std::filesystem::remove(disk.path() / ".filler");
    auto again = pelk({"daemon", "start"});
    EXPECT_EQ(again.exit_code, 0) << again.err << test::read_file(home / "run" / "daemon.log");
    EXPECT_EQ(pelk({"daemon", "stop", "--force"}).exit_code, 0);
  }
}

// An empty copy under the staged name (a crash between an unflushed copy and its rename) does not
// wedge the data folder: the next call stages the program again and its daemon answers.
TEST(DaemonProcess, AnEmptyStagedCopyIsMadeAgainByTheNextCall) {
  DaemonHome h;
  std::filesystem::create_directories(h.dir.run_dir());
  const auto staged = h.dir.run_dir() / staged_daemon_name();
  std::ofstream(staged).flush();
  std::filesystem::permissions(staged, std::filesystem::perms::owner_all);
  auto started = h.pelk({"daemon", "start"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(std::filesystem::file_size(staged), std::filesystem::file_size(test::pelk_binary()));
  EXPECT_EQ(h.pelk({"daemon", "stop", "--force"}).exit_code, 0);
}

// The start limit counts from the daemon's launch: a call that first waits for the program's copy
// (another launch making it, a large program flushed to a busy disk) longer than the limit still
// finds the daemon it then launches started.
TEST(DaemonProcess, TheStartLimitCountsFromTheLaunch) {
  DaemonHome h;
  auto lock = lock_staged_program(h.dir, std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
  auto ctx = h.client();
  const auto began = std::chrono::steady_clock::now();
  std::optional<Result<JsonValue>> pong;
  std::jthread call([&] {
    pong = run<Result<JsonValue>>([&]() -> asio::awaitable<Result<JsonValue>> {
      const Request ping{req::Ping{}};
      co_return co_await client_connect_or_start(*ctx, ping);
    });
  });
  // What is under test is time passing while the copy is not yet made.
  std::this_thread::sleep_until(began + ctx->options.start_wait + std::chrono::seconds(1));
  lock.reset();
  call.join();
  h.remember_daemon();
  ASSERT_TRUE(pong);
  ASSERT_TRUE(*pong) << pong->error().message;
  bool logged = false;
  for (auto& e : test::read_json_lines(h.dir.event_log_path())) {
    if (e["event"] != "client_daemon_start") continue;
    logged = true;
    EXPECT_EQ(e["ok"], true) << e;
    EXPECT_GE(e["ms"].get<std::int64_t>(), ctx->options.start_wait.count()) << e;  // from the call's start
  }
  EXPECT_TRUE(logged);
}

// The lock on the program's copy is given up with its holder however the holder ends: a start in a
// folder whose lock a call left (it ended, or was killed while it made the copy) takes it at once,
// never waiting for a holder that is gone. Such a wait would outlast the test here.
TEST(DaemonProcess, ACopyLockWhoseHolderIsGoneIsTakenAtOnce) {
  struct Case {
    const char* what;
    bool killed_holder;
  };
  const Case cases[] = {
      {"the lock file a call left behind", false},
      {"the lock of a call killed while it held it", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonHome h;
    const std::string lock_file = h.dir.lock_path("staged-program.lock").string();
    if (c.killed_holder) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t holder = ::fork();
      if (holder == 0) {
        // Only calls safe after a fork: the lock, a word to the test, then waiting to be killed.
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char held = 0;
      EXPECT_EQ(::read(ready[0], &held, 1), 1);
      ::close(ready[0]);
      ::kill(holder, SIGKILL);
      ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
      ASSERT_EQ(held, 'y');
    } else {
      h.home.write("staged-program.lock", "");
    }
    std::shared_ptr<ClientContext> ctx = h.client();
    ctx->options.stage_lock_wait = 3 * test::kHangLimit;
    auto pong = std::make_shared<std::optional<Result<JsonValue>>>();
    EXPECT_TRUE(test::ends_within_hang_limit([ctx, pong] {
      *pong = run<Result<JsonValue>>([&]() -> asio::awaitable<Result<JsonValue>> {
        const Request ping{req::Ping{}};
        co_return co_await client_connect_or_start(*ctx, ping);
      });
    }));
    h.remember_daemon();
    ASSERT_TRUE(*pong);
    EXPECT_TRUE(**pong) << (*pong)->error().message;
  }
}

// A staged copy damaged while no daemon runs (cut to its first 4 KiB, which crashes; a script that
// exits 1; a folder; an empty file; the other build's program under this build's name) never
// wedges the data folder: the next calls, twenty at once, each find a daemon answering from the
// copy made anew, and daemon.log says what was found.
TEST(DaemonProcess, ADamagedStagedCopyNeverWedgesTheDataFolder) {
  namespace fs = std::filesystem;
  const std::string binary = test::read_file(test::pelk_binary());
  ASSERT_GT(binary.size(), 4096u);
  const auto file_with = [](std::string content) {
    return [content](const fs::path& staged) {
      std::ofstream(staged, std::ios::binary) << content;
      fs::permissions(staged, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    const char* logged;
  };
  const Case cases[] = {
      {"its first 4 KiB", file_with(binary.substr(0, 4096)), "is not the program's copy ("},
      {"a script that exits 1", file_with("#!/bin/sh\nexit 1\n"), "is not the program's copy ("},
      {"a folder", [](const fs::path& staged) { fs::create_directories(staged / "inside"); },
       "was a folder, not the program's copy: moved aside to "},
      {"an empty file", file_with(""), "is not the program's copy ("},
      {"the other build's program", file_with(test::read_file(test::other_build_binary())),
       "is not the program's copy ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonHome h;
    ASSERT_EQ(h.pelk({"daemon", "start"}).exit_code, 0);
    ASSERT_EQ(h.pelk({"daemon", "stop"}).exit_code, 0);
    const auto staged = h.dir.run_dir() / staged_daemon_name();
    fs::remove(staged);
    c.damage(staged);

    constexpr int kCalls = 20;
    std::vector<test::ProcessResult> results(kCalls);
    {
      std::vector<std::jthread> calls;
      for (int i = 0; i < kCalls; ++i) {
        calls.emplace_back([&, i] {
          results[i] = test::run_process({test::pelk_binary(), "--home", h.home.path().string(), "daemon", "start"});
        });
      }
    }
    h.remember_daemon();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err << test::read_file(h.dir.daemon_log_path());
    EXPECT_EQ(test::read_file(staged), binary);
    const std::string log = test::read_file(h.dir.daemon_log_path());
    EXPECT_NE(log.find(staged.string() + " " + c.logged), std::string::npos) << log;
    EXPECT_EQ(h.pelk({"daemon", "stop"}).exit_code, 0);
  }
}

TEST(DaemonProcess, RefusesALineWithAnotherToken) {
  DaemonHome h;
  ASSERT_EQ(h.pelk({"daemon", "start"}).exit_code, 0);
  const std::string pid = test::read_file(h.dir.daemon_pid_path());
  std::string answer = run<std::string>([&]() -> asio::awaitable<std::string> {
    auto connection = co_await connect_daemon_socket(h.dir);
    if (!connection) co_return "connect failed: " + connection.error().message;
    const std::string line = R"({"token":"not-the-token","version":"x","client_pid":1,"request":{"method":"ping"}})";
    (void)co_await write_json_line(connection->stream, line);
    auto got = co_await read_json_line(connection->stream);
    co_return got ? *got : got.error().message;
  });
  EXPECT_EQ(answer, R"({"error":{"code":"DAEMON","message":"invalid daemon token"}})");

  // A client holding a stale token hears the same.
  std::string token = test::read_file(h.dir.daemon_token_path());
  h.home.write("run/daemon.token", std::string(32, 'x'));
  auto status = h.pelk({"daemon", "status"});
  EXPECT_EQ(status.exit_code, 125);
  EXPECT_EQ(status.err, "error[DAEMON]: invalid daemon token\n");
  h.home.write("run/daemon.token", token);

  // Neither stops the daemon of a folder that is still its own.
  auto after = h.pelk({"--json", "daemon", "status"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(JsonValue::parse(after.out)["pid"].dump(), pid);
}

// A socket listened on by another account is never talked to, even in our own folder.
TEST(DaemonProcess, ClientRefusesASocketOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  DaemonHome h;
  auto path = daemon_socket_path(h.dir, true);
  ASSERT_TRUE(path);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path->c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The kernel records the listener's identity when it starts listening.
    if (::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto outcome = run<RoundTripOutcome>([&]() -> asio::awaitable<RoundTripOutcome> {
    const Request ping{req::Ping{}};
    co_return co_await client_round_trip(h.dir, ping);
  });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(outcome.kind, RoundTripOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error.code, ErrorCode::Daemon);
  EXPECT_EQ(outcome.error.message,
            "the pelk daemon pipe was created by another account (uid 65534); refusing to talk to it");
  EXPECT_EQ(outcome.error.hint,
            "another account holds pelk's pipe name; stop that process, or use a separate home (--home / PELK_HOME)");
}

TEST(DaemonProcess, AnIdleDaemonOfAnotherBuildIsReplaced) {
  DaemonHome h;
  ASSERT_EQ(h.pelk({"daemon", "start"}, test::other_build_binary()).exit_code, 0);
  const std::string old_pid = test::read_file(h.dir.daemon_pid_path());

  auto ctx = h.client();
  auto status = run<Result<JsonValue>>([&]() -> asio::awaitable<Result<JsonValue>> {
    const Request request{req::DaemonStatus{}};
    co_return co_await client_connect_or_start(*ctx, request);
  });
  h.remember_daemon();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["version"], build_version_string());
  EXPECT_NE((*status)["pid"].dump(), old_pid);

  int upgrades = 0;
  for (auto& e : test::read_json_lines(h.dir.event_log_path())) upgrades += e["event"] == "client_daemon_upgrade";
  EXPECT_EQ(upgrades, 1);
  // The new build's start deleted the copy the other build had staged for its daemon.
  EXPECT_FALSE(
      std::filesystem::exists(h.dir.run_dir() / ("pelk-daemon-" + std::string(PELK_OTHER_BUILD_STAMP) + ".exe")));
  EXPECT_TRUE(std::filesystem::exists(h.dir.run_dir() / staged_daemon_name()));
}

TEST(DaemonProcess, AnUpgradeStopsOnlyTheDaemonItLookedAt) {
  DaemonHome h;
  ASSERT_EQ(h.pelk({"daemon", "start"}).exit_code, 0);
  const pid_t old_pid = static_cast<pid_t>(std::stol(test::read_file(h.dir.daemon_pid_path())));
  // This time the test process is the newer build; its first request replaces the old daemon.
  set_build_stamp(PELK_OTHER_BUILD_STAMP);
  auto a = h.client(test::other_build_binary());
  auto served = run<Result<JsonValue>>([&]() -> asio::awaitable<Result<JsonValue>> {
    const Request request{req::HostTest{"web"}};
    co_return co_await client_connect_or_start(*a, request);
  });
  h.remember_daemon();
  ASSERT_FALSE(served);  // answered by the new daemon, which knows no host 'web'
  EXPECT_EQ(served.error().message, "unknown host alias 'web'");
  auto status = run<RoundTripOutcome>([&]() -> asio::awaitable<RoundTripOutcome> {
    const Request request{req::DaemonStatus{}};
    co_return co_await client_round_trip(h.dir, request);
  });
  ASSERT_EQ(status.kind, RoundTripOutcome::Kind::Reply)
      << "answered by pid " << status.daemon_pid.value_or(0) << ", the old daemon was " << old_pid << ": "
      << status.error.message;
  EXPECT_EQ(status.result["version"], test::other_build_version());

  // A shutdown meant for the old daemon never reaches the one that replaced it.
  auto late = run<RoundTripOutcome>([&]() -> asio::awaitable<RoundTripOutcome> {
    const Request shutdown{req::Shutdown{}};
    co_return co_await client_round_trip(h.dir, shutdown, {.observer = false, .only_pid = old_pid});
  });
  EXPECT_EQ(late.kind, RoundTripOutcome::Kind::OtherDaemon);
  EXPECT_EQ(late.daemon_pid, status.daemon_pid);
  EXPECT_TRUE(run<bool>([&]() { return wait_for_daemon_exit(h.dir, test::kHangLimit, old_pid); }));
  EXPECT_EQ(test::read_file(h.dir.daemon_pid_path()), std::to_string(*status.daemon_pid));
}

TEST(DaemonClient, WithoutTheDaemonTheEngineRunsInProcess) {
  DaemonHome h;
  auto ctx = h.client();
  ctx->no_daemon = true;
  auto outcomes = run<std::pair<Result<JsonValue>, Result<JsonValue>>>(
      [&]() -> asio::awaitable<std::pair<Result<JsonValue>, Result<JsonValue>>> {
        const Request list{req::SessionList{}};
        const Request test_host{req::HostTest{"web"}};
        auto refused = co_await client_connect_or_start(*ctx, list);
        auto served = co_await client_connect_or_start(*ctx, test_host);
        co_return std::pair{std::move(refused), std::move(served)};
      });
  ASSERT_FALSE(outcomes.first);
  EXPECT_EQ(outcomes.first.error(),
            error_new(ErrorCode::Usage, "'session_list' needs the daemon (sessions/forwards live there); drop --no-daemon"));
  auto audit = test::read_json_lines(h.dir.audit_log_path());
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["client_pid"], ::getpid());
  EXPECT_EQ(audit[0]["client_cwd"], std::filesystem::current_path().string());
  EXPECT_TRUE(std::filesystem::is_empty(h.dir.run_dir()));
}

TEST(DaemonClient, AskingOnlyARunningDaemonStartsNothing) {
  DaemonHome h;
  auto ctx = h.client();
  auto outcomes = run<std::pair<Result<std::optional<JsonValue>>, Result<JsonValue>>>(
      [&]() -> asio::awaitable<std::pair<Result<std::optional<JsonValue>>, Result<JsonValue>>> {
        const Request status{req::DaemonStatus{}};
        const Request shutdown{req::Shutdown{}};
        auto asked = co_await client_request(*ctx, status);
        auto stopped = co_await client_connect_or_start(*ctx, shutdown);
        co_return std::pair{std::move(asked), std::move(stopped)};
      });
  ASSERT_TRUE(outcomes.first);
  EXPECT_FALSE(*outcomes.first);
  ASSERT_TRUE(outcomes.second);
  EXPECT_EQ(*outcomes.second, JsonValue::parse(R"({"stopping":false,"running":false})"));
  EXPECT_TRUE(std::filesystem::is_empty(h.dir.run_dir()));
}

// With every connection slot taken (long waits), the daemon answers a further client BUSY at
// once and closes without reading its request. A client still writing a large request line then
// fails its write, but reads that answer: the result is BUSY (75), never a broken pipe.
TEST(DaemonClient, AClientWhoseWriteFailsStillReadsTheBusyAnswer) {
  DaemonHome h;
  DaemonTiming timing;
  timing.read_limit = test::kHangLimit;  // the slot holders send nothing; they must outlast the test's steps
  struct Steps {
    bool started = false;
    std::size_t slots = 0;
    std::string refusal;
    RoundTripOutcome busy;
    RoundTripOutcome stopped;
    bool served = false;
  };
  auto steps = test::run_async<Steps>(
      [&](asio::any_io_executor ex) -> asio::awaitable<Steps> {
        Steps out;
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, daemon_serve(h.dir, timing), [done](std::exception_ptr, Result<void>) { *done = true; });
        const Request ping{req::Ping{}};
        for (;;) {
          auto pong = co_await client_round_trip(h.dir, ping);
          if (pong.kind == RoundTripOutcome::Kind::Reply) break;
          const bool failed_start = co_await test::eventually([&] { return done->load(); }, std::chrono::milliseconds(20),
                                                              std::chrono::milliseconds(20));
          if (failed_start) co_return out;
        }
        out.started = true;

        std::vector<DaemonConnection> held;
        for (std::size_t i = 0; i < kDaemonRequestCapacity; ++i) {
          auto connected = co_await connect_daemon_socket(h.dir);
          if (!connected) break;
          held.push_back(std::move(*connected));
        }
        out.slots = held.size();
        // Accepted in order: once one more connection is answered BUSY, every slot is taken.
        auto probe = co_await connect_daemon_socket(h.dir);
        if (probe) {
          auto line = co_await read_json_line(probe->stream);
          out.refusal = line ? *line : line.error().message;
        }

        Request large{ExecParams{.host = "web", .command = std::string(8 * 1048576, 'x')}};
        out.busy = co_await client_round_trip(h.dir, large);

        for (auto& c : held) c.stream.close();
        const Request shutdown{req::Shutdown{}};
        // Polled: a slot of a closed connection is given back when the daemon sees it close.
        const auto give_up = std::chrono::steady_clock::now() + test::kHangLimit;
        for (;;) {
          out.stopped = co_await client_round_trip(h.dir, shutdown);
          if (out.stopped.kind == RoundTripOutcome::Kind::Reply) break;
          if (std::chrono::steady_clock::now() > give_up) break;
          co_await test::sleep_for(std::chrono::milliseconds(20));
        }
        out.served = co_await test::eventually([&] { return done->load(); });
        co_return out;
      },
      4, std::chrono::seconds(300));
  ASSERT_TRUE(steps.started);
  EXPECT_EQ(steps.slots, kDaemonRequestCapacity);
  EXPECT_EQ(steps.refusal,
            R"({"error":{"code":"BUSY","message":"daemon request capacity exhausted; request was not dispatched"}})");
  ASSERT_EQ(steps.busy.kind, RoundTripOutcome::Kind::Failed);
  EXPECT_EQ(steps.busy.error.code, ErrorCode::Busy) << steps.busy.error.message;
  EXPECT_EQ(steps.busy.error.message, "daemon request capacity exhausted; request was not dispatched");
  EXPECT_EQ(error_exit_code(steps.busy.error.code), 75);
  EXPECT_TRUE(steps.served);
}

// Whether a connection to the socket waits to be accepted: the kernel lists it under the socket's
// name, "connecting" (02), until the daemon takes it.
bool connection_waits(const std::filesystem::path& socket) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    // The path is the rest of the line: it may hold blanks.
    if (fields >> slot >> refs >> protocol >> flags >> type >> state >> inode && std::getline(fields >> std::ws, path) &&
        state == "02" && path == socket.string()) {
      return true;
    }
  }
  return false;
}

// Whether every thread of `pid` has stopped. One thread takes a stop signal and then stops the
// others: until it has run (on busy cores, a while after kill() returned), the rest go on serving.
bool every_thread_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = test::read_file(task.path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'T') return false;
    any = true;
  }
  return !ec && any;
}

// A daemon that ends before it took a request (killed or crashed with the connection still waiting
// to be accepted, or with the line half read) resets the connection: nothing came of the request,
// so the client starts the next daemon and asks it, as it would with none running. A request the
// daemon took is never sent twice (the copy tests show a daemon killed while it copies).
TEST(DaemonClient, ARequestADaemonGoneNeverTookGoesToTheNextDaemon) {
  struct Case {
    const char* name;
    Request request;
    std::optional<ErrorCode> answered_error;  // the next daemon's answer, else a result
  };
  const Case cases[] = {
      {"a short line, waiting to be accepted", Request{req::Ping{}}, std::nullopt},
      // More than the socket holds before the daemon reads: the write itself fails.
      {"a line too long to be written before it is read", Request{ExecParams{.host = "web", .command = std::string(8 * 1048576, 'x')}},
       ErrorCode::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHome h;
    ASSERT_EQ(h.pelk({"daemon", "start"}).exit_code, 0);
    const pid_t stopped = static_cast<pid_t>(std::stol(test::read_file(h.dir.daemon_pid_path())));
    auto socket = daemon_socket_path(h.dir, false);
    ASSERT_TRUE(socket);
    // Stopped, it accepts nothing; killed once the client's connection waits, it goes with it unread.
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    ASSERT_TRUE(test::wait_until([&] { return every_thread_stopped(stopped); }));
    std::thread killer([&] {
      EXPECT_TRUE(test::wait_until([&] { return connection_waits(*socket); }));
      ::kill(stopped, SIGKILL);
    });
    auto ctx = h.client();
    // How long the killed daemon takes to go and the next to start is the machine's (a sanitized
    // build on busy cores takes seconds); these only bound a hang.
    ctx->options.exit_wait = test::kHangLimit;
    ctx->options.start_wait = test::kHangLimit;
    auto outcome = run<Result<JsonValue>>([&] { return client_connect_or_start(*ctx, c.request); });
    killer.join();
    if (c.answered_error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, *c.answered_error) << outcome.error().message;
    } else {
      EXPECT_TRUE(outcome) << outcome.error().message;
    }
    const std::string pid = test::read_file(h.dir.daemon_pid_path());
    EXPECT_FALSE(pid.empty());
    EXPECT_NE(pid, std::to_string(stopped));
    h.remember_daemon();
  }
}

// A holder of the folder's socket that never serves (it wrote no token: a daemon about to fail on a
// full disk, or one stopping): it gives the socket up once another process than this one, the
// daemon launched here, has connected to it.
asio::awaitable<void> give_up_once_a_daemon_looked(std::optional<SocketResult<LocalListener>>& holder) {
  auto acceptor = LocalAcceptor::open(co_await asio::this_coro::executor, **holder);
  if (!acceptor) co_return;
  for (;;) {
    auto [ec, stream] = co_await acceptor->accept();
    if (ec) break;
    auto peer = peer_credentials(stream.native_handle());
    stream.close();
    if (peer && peer->pid != ::getpid()) break;
  }
  acceptor->close();
  holder.reset();
}

// A daemon launched while another serves the data folder ends at once and says so: its client goes
// to the daemon that holds the folder, and never takes the launch for a program that did not run,
// which would stage a whole copy of the program again (on a full disk, to fail there). The holder
// here answers connections but no request, and serves as far as its token is written. One that only
// listens is no daemon that serves: the launched daemon waits for it, takes the socket once it is
// given up, and serves itself, where taking itself for a second daemon would leave its client
// nobody to ask.
TEST(DaemonClient, ADaemonThatFindsTheFolderHeldSendsItsClientToTheHolder) {
  struct Case {
    const char* what;
    bool holder_serves;  // its token written
    bool holder_goes;    // right after the launched daemon found it
  };
  const Case cases[] = {{"the holder stays", true, false},
                        {"the holder goes right after", true, true},
                        {"the holder only listens, then gives its socket up", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonHome h;
    ASSERT_EQ(h.pelk({"daemon", "start"}).exit_code, 0);
    ASSERT_EQ(h.pelk({"daemon", "stop"}).exit_code, 0);
    const auto staged = h.dir.run_dir() / staged_daemon_name();
    struct stat before {};
    ASSERT_EQ(::stat(staged.c_str(), &before), 0);
    auto socket = daemon_socket_path(h.dir, true);
    ASSERT_TRUE(socket);
    auto holder = std::make_optional(LocalListener::listen(*socket));
    ASSERT_TRUE(*holder);
    if (c.holder_serves) {
      std::ofstream(h.dir.daemon_token_path()) << std::string(kDaemonTokenLength, 'a');
    }
    // As a daemon stops: its token first, then its socket.
    auto holder_goes = [&] {
      std::filesystem::remove(h.dir.daemon_token_path());
      holder.reset();
    };
    auto ctx = h.client();
    ctx->options.start_wait = test::kHangLimit;
    std::jthread goes;
    if (c.holder_serves && c.holder_goes) {
      goes = std::jthread([&] {
        EXPECT_TRUE(test::wait_until([&] {
          return test::read_file(h.dir.daemon_log_path())
                     .find("daemon failed to start: a daemon is already running for this home") != std::string::npos;
        }));
        holder_goes();
      });
    }
    auto started = test::run_async<Result<void>>([&](asio::any_io_executor ex) {
      if (!c.holder_serves) asio::co_spawn(ex, give_up_once_a_daemon_looked(holder), asio::detached);
      return start_daemon_and_wait(*ctx);
    });
    EXPECT_TRUE(started) << started.error().message;
    if (goes.joinable()) goes.join();
    const std::string log_at_start = test::read_file(h.dir.daemon_log_path());
    if (!c.holder_serves) {
      // The launched daemon serves: its token is written, and it never said it was a second one.
      EXPECT_EQ(log_at_start.find("a daemon is already running for this home"), std::string::npos) << log_at_start;
      EXPECT_TRUE(read_daemon_token(h.dir.daemon_token_path()).has_value());
    } else if (holder) {
      holder_goes();
    }
    // The folder's next daemon starts from the copy as it stood.
    auto pong = run<Result<JsonValue>>([&]() -> asio::awaitable<Result<JsonValue>> {
      const Request ping{req::Ping{}};
      co_return co_await client_connect_or_start(*ctx, ping);
    });
    h.remember_daemon();
    EXPECT_TRUE(pong) << pong.error().message;
    const std::string log = test::read_file(h.dir.daemon_log_path());
    EXPECT_EQ(log.find("ended before it listened"), std::string::npos) << log;
    struct stat after {};
    ASSERT_EQ(::stat(staged.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// A daemon that is stopping: it refuses one request as not dispatched, then goes.
asio::awaitable<void> refuse_once_as_stopping(std::optional<SocketResult<LocalListener>>& listener,
                                              std::string& refused) {
  auto acceptor = LocalAcceptor::open(co_await asio::this_coro::executor, **listener);
  if (!acceptor) co_return;
  auto [ec, stream] = co_await acceptor->accept();
  if (!ec) {
    auto line = co_await read_json_line(stream);
    refused = line ? *line : line.error().message;
    (void)co_await write_json_line(stream, serialize_response(daemon_stopping_error()));
    stream.close();
  }
  acceptor->close();
  listener.reset();
}

// A request a stopping daemon refused as not dispatched goes once more, to the daemon that follows
// (two builds calling one folder replace each other's daemon, and their calls meet it stopping);
// here the call starts that one itself.
TEST(DaemonClient, ARequestAStoppingDaemonDidNotDispatchGoesToTheDaemonThatFollows) {
  DaemonHome h;
  auto socket = daemon_socket_path(h.dir, true);
  ASSERT_TRUE(socket);
  auto listener = std::make_optional(LocalListener::listen(*socket));
  ASSERT_TRUE(*listener);
  auto ctx = h.client();
  ctx->options.exit_wait = test::kHangLimit;
  ctx->options.start_wait = test::kHangLimit;
  std::string refused;
  auto outcome = test::run_async<Result<JsonValue>>([&](asio::any_io_executor ex) -> asio::awaitable<Result<JsonValue>> {
    asio::co_spawn(ex, refuse_once_as_stopping(listener, refused), asio::detached);
    const Request ping{req::Ping{}};
    co_return co_await client_connect_or_start(*ctx, ping);
  });
  h.remember_daemon();
  EXPECT_NE(refused.find(R"("method":"ping")"), std::string::npos) << refused;
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ((*outcome)["pong"], true);
  EXPECT_FALSE(test::read_file(h.dir.daemon_pid_path()).empty());
}

TEST(DaemonClient, ADaemonThatNeverAnswersIsReportedWithItsLog) {
  DaemonHome h;
  // Runs, never listens, and ends once the test is done with it.
  test::TempDir bin;
  const auto pid_file = bin.path() / "pid";
  const auto done = bin.path() / "done";
  const auto program = bin.write("pelk", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nwhile [ ! -e '" +
                                             done.string() + "' ]; do sleep 0.05; done\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto ctx = h.client(program.string());
  ctx->options.start_wait = std::chrono::milliseconds(300);
  auto started = run<Result<void>>([&]() { return start_daemon_and_wait(*ctx); });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "daemon did not start within 0s");
  EXPECT_EQ(started.error().hint, "see " + h.dir.daemon_log_path().string() +
                                      " or run `pelk daemon run` in the foreground to debug");
  bool failed_start = false;
  for (auto& e : test::read_json_lines(h.dir.event_log_path())) {
    failed_start = failed_start || (e["event"] == "client_daemon_start" && e["ok"] == false);
  }
  EXPECT_TRUE(failed_start);
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(pid_file).ends_with("\n"); }));
  const auto pid = std::stoull(test::read_file(pid_file));
  bin.write("done", "");
  EXPECT_TRUE(test::wait_until([&] { return !process_still_runs(pid, 0); }));
}

// A daemon that ends before it listens, with no word of why (its program crashed or was no program),
// is started once more from a copy made anew; one that ends again is said at once, not after the wait.
TEST(DaemonClient, ADaemonThatEndsBeforeItListensIsStartedOnceMore) {
  DaemonHome h;
  test::TempDir bin;
  const auto runs = bin.path() / "runs";
  // The first run ends at once; the next one is the real program.
  const auto program = bin.write("pelk", "#!/bin/sh\necho run >> '" + runs.string() + "'\n[ \"$(wc -l < '" +
                                             runs.string() + "')\" -gt 1 ] || exit 1\nexec '" + test::pelk_binary() +
                                             "' \"$@\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto ctx = h.client(program.string());
  auto started = run<Result<void>>([&]() { return start_daemon_and_wait(*ctx); });
  h.remember_daemon();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(test::read_file(runs), "run\nrun\n");
  const std::string log = test::read_file(h.dir.daemon_log_path());
  EXPECT_NE(log.find("ended before it listened; staging the program again"), std::string::npos) << log;

  DaemonHome other;
  auto ends = other.client("/bin/true");  // runs and ends at once, every time
  auto refused = run<Result<void>>([&]() { return start_daemon_and_wait(*ends); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Daemon);
  EXPECT_EQ(refused.error().message,
            "the daemon ended before it listened, also when started again from a fresh copy of the program");
  EXPECT_EQ(refused.error().hint, "see " + other.dir.daemon_log_path().string() +
                                      " or run `pelk daemon run` in the foreground to debug");
}

}  // namespace
}  // namespace pelk

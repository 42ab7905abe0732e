// Automatic updates end to end: a copy of the built program in a temporary program folder, a local
// channel signed with a throwaway key, and the daemon's task and the detached run of ordinary
// commands doing their work without being asked.
#include <gtest/gtest.h>
#include "build_paths.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/build_info.h"
#include "support/leftover_processes.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/update_channel.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

std::optional<nlohmann::json> status_record(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / "pelk.update" / "status.json", ec)) return std::nullopt;
  auto parsed = nlohmann::json::parse(read_bytes(folder / "pelk.update" / "status.json"), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;  // caught between two writes
  return parsed;
}

std::size_t manifest_requests(const ChannelServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.starts_with("/updates/stable/linux-x86_64/manifest.json") ? 1 : 0;
  return n;
}

// A program folder holding a copy of the built pelk, a data folder and a socket folder of their
// own, and the process's channel settings pointing at the test's local channel.
struct AutoUpdate {
  TempDir folder{"pelk-program"};
  TempDir home{"pelk-home"};
  TempDir runtime{"pelk-rt"};
  TempDir user_home{"pelk-user"};
  KeyPair key = make_key_pair();
  ChannelServer server;
  fs::path program = folder / "pelk";
  ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
  ScopedEnv user{"HOME", user_home.path().string()};
  ScopedEnv url{"PELK_UPDATE_URL", server.endpoint()};
  ScopedEnv keys{"PELK_UPDATE_KEYS", key.env_text()};
  ScopedEnv loopback{"PELK_UPDATE_ALLOW_LOOPBACK_HTTP", "1"};

  AutoUpdate() {
    fs::copy_file(pelk_binary(), program);
    fs::permissions(program, fs::perms::owner_all);
  }
  ~AutoUpdate() {
    // The daemon, if one was started, stops. What is left is killed: a detached run an ordinary
    // command started, a run the daemon's install started, and the daemon if it did not stop.
    run({"daemon", "stop", "--force"}, pelk_binary());
    end_processes_of_folder(folder.path());
    end_processes_of_folder(home.path());
  }

  ProcessResult run(std::vector<std::string> args, const std::string& binary = {}) const {
    args.insert(args.begin(), {binary.empty() ? program.string() : binary, "--home", home.path().string()});
    ProcessOptions options;
    options.unset_env = {"PELK_JSON", "PELK_HOME", "PELK_NO_DAEMON"};
    return run_process(args, options);
  }

  // The claim marker of the last detached run an ordinary command started, "" when none.
  std::string spawned() const { return folder.read("pelk.update/spawned"); }
};

TEST(AutomaticUpdates, TheDaemonInstallsANewerReleaseByItselfWithinOneInterval) {
  AutoUpdate a;
  // Ordinary commands claimed their run a moment ago: what happens here is the daemon's own doing.
  a.folder.write("pelk.update/spawned", "0");
  ScopedEnv interval("PELK_UPDATE_INTERVAL_SECS", "1");
  auto started = a.run({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // The channel has nothing yet: the first turn fails to find a manifest, and the task goes on.
  ASSERT_TRUE(wait_until([&] { return manifest_requests(a.server) >= 1; }));
  ReleaseSpec spec;
  spec.epoch = 1;  // newer than any build of epoch 0
  spec.version = std::string(build_stamp_datetime());
  spec.files = {{"pelk", PELK_OTHER_BUILD_BINARY}};  // another program that reports this build
  a.server.publish(a.key, spec);
  const auto release = read_bytes(PELK_OTHER_BUILD_BINARY);
  ASSERT_TRUE(wait_until([&] { return read_bytes(a.program) == release; }, std::chrono::milliseconds(50)))
      << a.folder.read("pelk.update/status.json") << "\n"
      << a.home.read("logs/events.jsonl");
  std::optional<nlohmann::json> status;
  ASSERT_TRUE(wait_until([&] {
    status = status_record(a.folder.path());
    return status && (*status)["phase"] == "installed";
  }));
  EXPECT_EQ((*status)["by"], "daemon");
  EXPECT_EQ((*status)["target_stamp"], spec.version);
  EXPECT_EQ(a.spawned(), "0") << "no ordinary command started a run of its own";
}

TEST(AutomaticUpdates, AnOrdinaryCommandStartsOneDetachedRunPerPeriod) {
  AutoUpdate a;
  ReleaseSpec current;
  current.version = std::string(build_stamp_datetime());  // what the copy runs: up to date
  current.files = {{"pelk", PELK_BINARY}};
  a.server.publish(a.key, current);

  // Neither `update` nor a command without a configuration, nor one with automatic updates off,
  // starts a run.
  EXPECT_EQ(a.run({"update"}).exit_code, 0);
  a.home.write("config.toml", "auto_update = false\n");
  EXPECT_EQ(a.run({"config"}).exit_code, 0);
  a.home.write("config.toml", "exec_concurrency = \"many\"\n");
  a.run({"config"});
  EXPECT_EQ(a.spawned(), "");
  fs::remove(a.home / "config.toml");

  auto first = a.run({"config"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string claim = a.spawned();
  ASSERT_NE(claim, "") << "the command claimed the period";
  // The detached run checks the channel and records its outcome as the cli's.
  std::optional<nlohmann::json> status;
  ASSERT_TRUE(wait_until([&] {
    status = status_record(a.folder.path());
    return status && (*status)["phase"] == "idle" && status->contains("checked_at");
  }));
  EXPECT_EQ((*status)["by"], "cli");
  EXPECT_EQ(manifest_requests(a.server), 1u);
  // Within the period no command claims again, so none starts another run.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.run({"config"}).exit_code, 0);
  EXPECT_EQ(a.spawned(), claim);
  // Once the hour has passed, a recent check still keeps the commands from claiming.
  auto hour_ago = std::chrono::system_clock::now() - std::chrono::minutes(61);
  fs::last_write_time(a.folder / "pelk.update/spawned", std::chrono::file_clock::from_sys(hour_ago));
  EXPECT_EQ(a.run({"config"}).exit_code, 0);
  EXPECT_EQ(a.spawned(), claim);
}

}  // namespace
}  // namespace pelk::test

// The daemon's update task: its delays, the recent-poll rule, the interval setting, when it does
// not start, and whole turns against a local channel signed with a throwaway key.
#include <gtest/gtest.h>
#include "build_paths.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/build_info.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/channel_fixture.h"
#include "update/periodic_task.h"
#include "update/release_codec.h"
#include "update/update_folder.h"

namespace pelk::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelk::test::kHangLimit;
using pelk::test::ScopedEnv;
using pelk::test::TempDir;
using std::chrono::milliseconds;

// An updater for a folder that never reaches any channel: the tests here only look at its tuning
// and folder, or stop it before its first turn.
std::shared_ptr<Updater> idle_updater(const fs::path& install_dir) {
  ChannelSettings settings{.endpoint = "http://127.0.0.1:1", .keys = {}, .allow_loopback_http = true};
  auto [u, error] = create_updater(install_dir, "stable", "daemon", settings);
  if (!u) throw std::runtime_error(error);
  return u;
}

// Runs the task on a thread of its own; the future is ready once the task has ended.
std::future<void> run_task(const TempDir& data, std::shared_ptr<Updater> u) {
  return std::async(std::launch::async, [dir = DataDir{data.path()}, u = std::move(u)] { periodic_update_task(dir, u); });
}

TEST(UpdateTask, JitteredDelayStaysWithinItsRange) {
  struct Case {
    milliseconds base, jitter, low, high;
  } cases[] = {
      {3600000ms, 300000ms, 3300000ms, 3900000ms},
      {20000ms, 75000ms, 0ms, 95000ms},  // never below zero
      {5000ms, 0ms, 5000ms, 5000ms},     // no jitter: the base exactly
      {0ms, 1ms, 0ms, 1ms},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      auto d = jittered_delay(c.base, c.jitter);
      EXPECT_GE(d, c.low);
      EXPECT_LE(d, c.high);
    }
  }
}

TEST(UpdateTask, RecentlyPolledByTheMarkersAge) {
  TempDir folder("pelk-install");
  auto u = idle_updater(folder.path());
  EXPECT_FALSE(recently_polled(*u)) << "no marker";
  ASSERT_FALSE(ensure_update_folder(folder.path()));
  const auto marker = polled_marker_path(folder.path());
  ASSERT_TRUE(write_time_marker(marker));
  const struct {
    std::chrono::seconds age;  // negative: in the future
    bool recent;
  } cases[] = {{40min, true}, {50min, false}, {-10min, false}, {0s, true}};
  for (const auto& c : cases) {
    auto at = std::chrono::system_clock::now() - c.age;
    fs::last_write_time(marker, std::chrono::file_clock::from_sys(at));
    EXPECT_EQ(recently_polled(*u), c.recent) << c.age.count();
  }
}

TEST(UpdateTask, TheIntervalSettingScalesEveryWait) {
  Tuning t;
  apply_update_interval_setting(t, "1");
  EXPECT_EQ(t.check_interval, 1000ms);
  EXPECT_EQ(t.first_check_delay, 1000ms);
  EXPECT_EQ(t.check_jitter, 83ms);
  EXPECT_EQ(t.not_writable_retry, 6000ms);
  apply_update_interval_setting(t, "7200");
  EXPECT_EQ(t.check_interval, 7200000ms);
  EXPECT_EQ(t.first_check_delay, 1000ms) << "never later than the default";
  for (const char* bad : {"", "0", "-5", "12a", "x", "99999999999999999999"}) {
    Tuning d;
    apply_update_interval_setting(d, bad);
    EXPECT_EQ(d.check_interval, Tuning{}.check_interval) << bad;
    EXPECT_EQ(d.first_check_delay, Tuning{}.first_check_delay) << bad;
  }
  Tuning unset;
  apply_update_interval_setting(unset, nullptr);
  EXPECT_EQ(unset.check_jitter, Tuning{}.check_jitter);
}

TEST(UpdateTask, StartsOnlyForAPlainProgramInAFolderThatTakesUpdates) {
  TempDir data("pelk-data");
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    bool named = true;
  } cases[] = {
      {"no folder named", [](const TempDir& f) { f.write("pelk", "x"); }, false},
      {"no program", [](const TempDir&) {}},
      {"program is a folder", [](const TempDir& f) { fs::create_directory(f / "pelk"); }},
      {"program is a link",
       [](const TempDir& f) {
         f.write("real", "x");
         fs::create_symlink(f / "real", f / "pelk");
       }},
      {"opted out beside the program",
       [](const TempDir& f) {
         f.write("pelk", "x");
         f.write("pelk.noupgrade", "");
       }},
      {"opted out in the update folder",
       [](const TempDir& f) {
         f.write("pelk", "x");
         f.write("pelk.update/noupgrade", "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder("pelk-install");
    c.setup(folder);
    ScopedEnv named("PELK_INSTALL_DIR", c.named ? folder.path().c_str() : nullptr);
    EXPECT_EQ(start_background_update_task(DataDir{data.path()}), nullptr);
  }
  // A configuration that does not load starts nothing either.
  TempDir folder("pelk-install");
  folder.write("pelk", "x");
  ScopedEnv named("PELK_INSTALL_DIR", folder.path().c_str());
  TempDir broken("pelk-data");
  broken.write("config.toml", "update_channel = 7\n");
  EXPECT_EQ(start_background_update_task(DataDir{broken.path()}), nullptr);
  // A good folder: the daemon's updater on the configured channel. Automatic updates are off, so
  // a turn that comes before the stop only reads the configuration.
  data.write("config.toml", "auto_update = false\nupdate_channel = \"preview\"\n");
  ScopedEnv interval("PELK_UPDATE_INTERVAL_SECS", "3600");
  auto u = start_background_update_task(DataDir{data.path()});
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->caller_kind, "daemon");
  EXPECT_EQ(u->channel, "preview");
  EXPECT_EQ(u->install_dir, folder.path());
  u->stop = true;
  // The task lets go of its share when it ends.
  EXPECT_TRUE(pelk::test::wait_until([&] { return u.use_count() == 1; }));
  EXPECT_FALSE(fs::exists(status_file_path(folder.path()))) << "no check while automatic updates are off";
}

TEST(UpdateTask, TheStopFlagEndsAWaitingTaskWithoutATurn) {
  TempDir data("pelk-data");
  TempDir folder("pelk-install");
  auto u = idle_updater(folder.path());
  u->tuning.first_check_delay = std::chrono::hours(1);
  auto task = run_task(data, u);
  u->stop = true;
  ASSERT_EQ(task.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_FALSE(fs::exists(update_folder(folder.path()))) << "no turn ran";
}

TEST(UpdateTask, ATurnInstallsANewerReleaseAndEndsTheTask) {
  test::ChannelServer server;
  auto key = test::make_key_pair();
  TempDir data("pelk-data");
  TempDir folder("pelk-install");
  fs::copy_file("/bin/false", folder / "pelk");
  test::ReleaseSpec spec;
  spec.version = std::string(build_stamp_datetime());
  spec.files = {{"pelk", PELK_BINARY}};
  server.publish(key, spec);
  auto u = test::test_updater(server, key, folder.path());
  u->caller_kind = "daemon";
  u->tuning.first_check_delay = 0ms;
  u->tuning.check_jitter = 0ms;
  auto task = run_task(data, u);
  // The first turn comes at once, installs, and the task ends by itself.
  ASSERT_EQ(task.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(sha256_file_hex(folder / "pelk"), sha256_file_hex(PELK_BINARY));
  auto status = read_update_status(status_file_path(folder.path()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, UpdatePhase::Installed);
  EXPECT_EQ(status->by, "daemon");
}

}  // namespace
}  // namespace pelk::update

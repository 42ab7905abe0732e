#include "engine/daemon/housekeeping.h"
#include "engine/daemon/serve.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "engine/server_engine.h"
#include "support/async_run.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

void age_file(const std::filesystem::path& path, std::chrono::seconds age, SystemTime now) {
  auto t = std::chrono::system_clock::to_time_t(now - age);
  utimbuf times{t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(OutputsSweep, DeletesOnlyFilesOlderThanTheRetention) {
  test::TempDir outputs;
  const auto now = std::chrono::system_clock::now();
  auto old_file = outputs.write("old.out", "12345");
  auto fresh = outputs.write("fresh.out", "123");
  auto future = outputs.write("future.out", "1");
  std::filesystem::create_directory(outputs / "folder");
  age_file(old_file, 3601s, now);
  age_file(fresh, 3599s, now);
  age_file(future, -3600s, now);
  age_file(outputs / "folder", 7200s, now);

  OutputsSwept swept = sweep_outputs(outputs.path(), 3600, now);
  EXPECT_EQ(swept.files, 1u);
  EXPECT_EQ(swept.bytes, 5u);
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(future));
  EXPECT_TRUE(std::filesystem::exists(outputs / "folder"));

  // No retention: whatever is at least a second old goes.
  EXPECT_EQ(sweep_outputs(outputs.path(), 0, now).files, 1u);
  EXPECT_TRUE(std::filesystem::exists(future));
  EXPECT_EQ(sweep_outputs(outputs.path() / "missing", 0, now).files, 0u);
}

TEST(HousekeepingLimits, ComeFromTheConfiguration) {
  struct Case {
    std::uint64_t connection_idle_secs, session_idle_close_secs, daemon_idle_exit_secs, outputs_retention_hours;
    std::chrono::seconds connection_idle, session_idle, idle_exit;
  } cases[] = {
      // The connection idle time is used as configured; the session and exit times keep a floor.
      {5, 10, 0, 0, 5s, 60s, 60s},
      {0, 59, 59, 48, 0s, 60s, 60s},
      {900, 3600, 7200, 1, 900s, 3600s, 7200s},
  };
  for (const auto& c : cases) {
    Config config;
    config.connection_idle_secs = c.connection_idle_secs;
    config.session_idle_close_secs = c.session_idle_close_secs;
    config.daemon_idle_exit_secs = c.daemon_idle_exit_secs;
    config.outputs_retention_hours = c.outputs_retention_hours;
    HousekeepingLimits limits = housekeeping_limits(config);
    EXPECT_EQ(limits.connection_idle, c.connection_idle) << c.connection_idle_secs;
    EXPECT_EQ(limits.session_idle, c.session_idle) << c.session_idle_close_secs;
    EXPECT_EQ(limits.idle_exit, c.idle_exit) << c.daemon_idle_exit_secs;
    EXPECT_EQ(limits.outputs_retention_hours, c.outputs_retention_hours);
  }
}

TEST(HousekeepingLimits, PassesComeAsOftenAsConnectionsMayIdle) {
  struct Case {
    std::chrono::seconds connection_idle;
    std::chrono::milliseconds period;
  } cases[] = {{900s, 30s}, {30s, 30s}, {5s, 5s}, {0s, 1s}};
  for (const auto& c : cases) {
    HousekeepingLimits limits;
    limits.connection_idle = c.connection_idle;
    EXPECT_EQ(housekeeping_period(DaemonTiming{}, limits), c.period) << c.connection_idle.count();
  }
}

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon->dir = home.dir;
    daemon->engine = home.engine;
    daemon->limits.idle_exit = 2s;
    daemon->limits.outputs_retention_hours = 1;
    daemon->timing.housekeeping_period = 20ms;
  }
  // Makes the daemon look started `ago` and last active then. The clock stands still (a slow
  // machine cannot make a pass see more idle time) unless it is `running`.
  void started(std::chrono::seconds ago, bool running = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!running) daemon->clock = [now] { return now; };
    daemon->start = now - ago;
  }
  bool pass() {
    return test::run_async<bool>([&](asio::any_io_executor) { return housekeeping_pass(daemon); });
  }

  test::EngineHome home;
  std::shared_ptr<DaemonShared> daemon = std::make_shared<DaemonShared>();
};

TEST_F(HousekeepingTest, AnIdleDaemonStopsThroughTheEngine) {
  started(2s);
  EXPECT_FALSE(pass());  // idle for exactly the limit is not enough
  EXPECT_FALSE(home.engine->stopping);

  started(3s);
  EXPECT_TRUE(pass());
  EXPECT_TRUE(home.engine->stopping);
  EXPECT_EQ(home.engine->stop_notify.generation(), 1u);
  EXPECT_NE(test::read_file(home.dir.daemon_log_path()).find("idle for 3s, exiting"), std::string::npos);
  auto audit = home.audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["action"], "shutdown");
  EXPECT_FALSE(audit[0].contains("client_pid"));
}

TEST_F(HousekeepingTest, WorkInProgressKeepsTheDaemon) {
  started(10s);
  daemon->active_requests = 1;
  EXPECT_FALSE(pass());
  daemon->active_requests = 0;

  daemon->last_active_secs = 9;  // a request ended a second ago
  EXPECT_FALSE(pass());
  daemon->last_active_secs = 0;

  // A request holding the engine at that moment postpones the exit to a later pass.
  async::RwGuard running = home.engine->request_lock.try_lock_shared();
  EXPECT_FALSE(pass());
  running.unlock();
  EXPECT_TRUE(pass());
}

TEST_F(HousekeepingTest, RunsPassesUntilTheIdleExit) {
  auto old_file = home.home.write("outputs/old.out", "abc");
  age_file(old_file, 7200s, std::chrono::system_clock::now());
  started(2s, true);  // the first pass finds it idle just not long enough
  test::run_async<bool>([&](asio::any_io_executor) -> asio::awaitable<bool> {
    co_await daemon_housekeeping(daemon);  // first pass at once; exits once idle long enough
    co_return true;
  });
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_TRUE(home.engine->stopping);
  auto gc = home.events("outputs_gc");
  ASSERT_EQ(gc.size(), 1u);
  EXPECT_EQ(gc[0]["files"], 1);
  EXPECT_EQ(gc[0]["bytes"], 3);
}

// Against a real server: a connection idle past the limit goes at the next pass unless a request
// still holds it; a busy daemon meanwhile keeps running.
TEST_F(HousekeepingTest, IdleConnectionsAreDroppedWhenNothingHoldsThem) {
  test::ScopedEnv no_agent{"SSH_AUTH_SOCK", nullptr};
  auto sshd = test::Sshd::start();
  auto saved = test::save_server_hosts(home.dir, *sshd, {"held", "idle"});
  ASSERT_TRUE(saved) << saved.error().message;
  daemon->limits.connection_idle = 0s;
  auto listed = test::run_io<std::vector<std::string>>([&](asio::io_context&) -> asio::awaitable<std::vector<std::string>> {
    auto pool = home.engine->pool;
    auto first = pool->acquire("held");
    auto held = co_await std::move(first);
    auto second = pool->acquire("idle");
    auto idle = co_await std::move(second);
    std::vector<std::string> aliases;
    if (!held || !idle) co_return aliases;
    idle->reset();  // only the pool holds it now
    auto swept = housekeeping_pass(daemon);
    co_await std::move(swept);
    auto listing = pool->list();
    for (const auto& row : co_await std::move(listing)) aliases.push_back(row.alias);
    held->reset();
    pool->close_all();
    co_return aliases;
  });
  EXPECT_EQ(listed, std::vector<std::string>{"held"});
  auto drops = home.events("conn_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0]["host"], "idle");
  EXPECT_EQ(drops[0]["reason"], "idle");
}

}  // namespace
}  // namespace pelk

/*
 * Sends requests through engine_handle_request, the engine's single entry, and checks the reply,
 * the engine's counters and the lines left in its audit, event and daemon logs. Each test builds
 * its own EngineHome, so logs and stop state start fresh. Most go through handle, which runs one
 * request to its end; the test of a waiting shutdown needs two requests alive at once and drives
 * its own coroutine. The log files are read after the requests have finished.
 */
#include "engine/engine.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/channel/build_version.h"
#include "engine/engine_test_util.h"
#include "engine/running_copies.h"
#include "support/async_run.h"

namespace pelk {
namespace {

using test::EngineHome;
using test::keys_of;

// Blocks until the engine has answered, so a caller can look at counters and logs straight after.
// The default client is empty, and the records then carry no client members.
Result<JsonValue> handle(const std::shared_ptr<Engine>& engine, RequestBody body, ClientInfo client = {}) {
  return test::run_async<Result<JsonValue>>([&](asio::any_io_executor) -> asio::awaitable<Result<JsonValue>> {
    Request request{std::move(body)};
    co_return co_await engine_handle_request(engine, std::move(request), std::move(client));
  });
}

TEST(EngineEntry, PingAnswersFromTheEngineItself) {
  // Set before the ping, because the stamp becomes part of the version the reply gives: 77 shows
  // up as "+77".
  set_build_stamp("77");
  EngineHome h;
  auto pong = handle(h.engine, req::Ping{});
  ASSERT_TRUE(pong);
  EXPECT_EQ(keys_of(*pong), (std::vector<std::string>{"pong", "version", "pid", "sessions", "forwards"}));
  EXPECT_EQ((*pong)["version"], "0.4.6+77/2");
  EXPECT_EQ((*pong)["pid"], ::getpid());
  EXPECT_EQ((*pong)["sessions"], 0);
}

TEST(EngineEntry, DaemonStatusDescribesTheEngine) {
  EngineHome h(true, "event_log = false\n");
  // The count is set by hand. The status request has to leave itself out of it: the reply says 2,
  // not 3, and the counter stands at 2 again afterwards.
  h.engine->in_flight = 2;  // two other requests running
  // Backdating the start by 90 seconds gives a known age without sleeping. The check below is "at
  // least 90", as time goes on passing until the reply is made.
  const RunningCopies::Entry copy =
      h.engine->copies->add("web:/srv/a -> /tmp/a", RunningCopies::Clock::now() - std::chrono::seconds(90));
  auto status = handle(h.engine, req::DaemonStatus{});
  ASSERT_TRUE(status);
  EXPECT_EQ(keys_of(*status),
            (std::vector<std::string>{"version", "pid", "uptime_secs", "home", "event_log", "secret_backend",
                                      "connections", "sessions", "forwards", "active_operations",
                                      "requests_in_flight", "copies"}));
  EXPECT_EQ((*status)["home"], h.dir.root.string());
  EXPECT_TRUE((*status)["event_log"].is_null());
  EXPECT_EQ((*status)["secret_backend"], "file");
  EXPECT_EQ((*status)["requests_in_flight"], 2);
  EXPECT_EQ(h.engine->in_flight, 2u);
  ASSERT_EQ((*status)["copies"].size(), 1u);
  EXPECT_EQ(keys_of((*status)["copies"][0]), (std::vector<std::string>{"copy", "secs"}));
  EXPECT_EQ((*status)["copies"][0]["copy"], "web:/srv/a -> /tmp/a");
  EXPECT_GE((*status)["copies"][0]["secs"].get<std::uint64_t>(), 90u);
}

TEST(EngineEntry, AfterAShutdownOnlyShutdownIsDispatched) {
  EngineHome h;
  auto stopped = handle(h.engine, req::Shutdown{});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, JsonValue::parse(R"({"stopping":true})"));
  EXPECT_TRUE(h.engine->stopping);
  EXPECT_EQ(h.engine->stop_notify.generation(), 1u);

  // No host is saved in this home, so a Busy error rather than NotFound shows that the refusal
  // comes before any host lookup.
  auto refused = handle(h.engine, req::HostTest{"web"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error_new(ErrorCode::Busy, "daemon is stopping; request was not dispatched"));
  // A refused request must not leave the counter raised.
  EXPECT_EQ(h.engine->in_flight, 0u);

  auto again = handle(h.engine, req::Shutdown{});
  EXPECT_TRUE(again);
  // The two shutdowns are audited; the refused request is not.
  auto audit = h.audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["action"], "shutdown");
  EXPECT_EQ(audit[1]["action"], "shutdown");
}

TEST(EngineEntry, AShutdownWaitsForRunningRequestsOnlySoLong) {
  EngineHome h;
  h.engine->shutdown_wait = std::chrono::milliseconds(1000);
  // A request that holds on to its shared access, as a long exec does.
  async::RwGuard running = h.engine->request_lock.try_lock_shared();
  ASSERT_TRUE(running);
  auto stopped = handle(h.engine, req::Shutdown{});
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(h.engine->stopping);
  EXPECT_NE(test::read_file(h.dir.daemon_log_path()).find("stopping with requests still in flight after 1s"),
            std::string::npos);
}

// Once a stop has begun, a request is refused at once: held behind the waiting shutdown it would
// only be dispatched to be cut off, or keep the daemon from going.
TEST(EngineEntry, RequestsAfterAStopBeganAreRefusedAtOnce) {
  EngineHome h;
  h.engine->shutdown_wait = test::kHangLimit;  // the shutdown is still waiting when the ping comes
  async::RwGuard running = h.engine->request_lock.try_lock_shared();
  auto outcomes = test::run_async<std::pair<Result<JsonValue>, Result<JsonValue>>>(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::pair<Result<JsonValue>, Result<JsonValue>>> {
        std::optional<Result<JsonValue>> shutdown;
        // Spawned rather than awaited, because it cannot finish while the shared guard is held.
        // Its handler writes to a local of this coroutine, which therefore has to outlive it.
        asio::co_spawn(ex, engine_handle_request(h.engine, Request{req::Shutdown{}}, {}),
                       [&](std::exception_ptr, Result<JsonValue> r) { shutdown = std::move(r); });
        // The ping must not be sent before the shutdown is queued on the lock, or it could be
        // answered as usual and the test would prove nothing.
        EXPECT_TRUE(co_await test::eventually([&] { return h.engine->request_lock.waiting() == 1; }));
        // Two separate states: stop_begun() is already true while the shutdown waits, but stopping
        // is set only once the wait is over. Refusal has to go by the first.
        EXPECT_TRUE(h.engine->stop_begun());
        EXPECT_FALSE(h.engine->stopping);
        auto pinging = engine_handle_request(h.engine, Request{req::Ping{}}, {});
        Result<JsonValue> ping = co_await std::move(pinging);
        EXPECT_EQ(h.engine->request_lock.waiting(), 1u);  // not queued behind the shutdown
        // The shutdown is still pending, so the ping was refused during the wait and not after it.
        EXPECT_FALSE(shutdown);
        // Frees the lock, so the shutdown completes by getting it and not by running out its long
        // wait.
        running.unlock();
        co_await test::eventually([&] { return shutdown.has_value(); });
        co_return std::pair{std::move(*shutdown), std::move(ping)};
      });
  EXPECT_TRUE(outcomes.first);
  ASSERT_FALSE(outcomes.second);
  EXPECT_EQ(outcomes.second.error(), error_new(ErrorCode::Busy, "daemon is stopping; request was not dispatched"));
  EXPECT_TRUE(h.engine->stopping);
  EXPECT_EQ(h.engine->stops_under_way, 0u);
  EXPECT_EQ(h.engine->in_flight, 0u);
  // Only the shutdown is audited.
  auto audit = h.audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["action"], "shutdown");
}

TEST(EngineEntry, ACopyWithoutSourcesIsRefusedBeforeAnyHost) {
  EngineHome h;
  auto out = handle(h.engine, req::Copy{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), error_new(ErrorCode::Usage, "no source given"));
}

TEST(EngineEntry, AFailedExecIsAuditedWithItsCommandRedacted) {
  EngineHome h;
  ExecParams exec;
  // The leading @ selects a group or tag. None matches here, so the exec fails before anything
  // runs, yet it must still be audited.
  exec.host = "@web";
  exec.command = "mysql -u root --password=hunter22 -e 'select 1'";
  exec.sudo = true;
  ClientInfo client{.pid = 41, .cwd = std::string("/work"), .reported_pid = 40};
  auto out = handle(h.engine, exec, client);
  ASSERT_FALSE(out);  // no saved host is in the group

  auto audit = h.audit();
  ASSERT_EQ(audit.size(), 1u);
  const JsonValue& r = audit[0];
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ts", "action", "host", "command", "duration_ms", "ok", "error",
                                                   "client_pid", "client_cwd", "reported_pid"}));
  EXPECT_EQ(r["host"], "@web");
  std::string command = r["command"];
  // The sudo flag is recorded as a prefix to the command, and redaction takes the password's value
  // but keeps the option's name.
  EXPECT_TRUE(command.starts_with("[sudo] mysql -u root --password=")) << command;
  EXPECT_EQ(command.find("hunter22"), std::string::npos) << command;
  EXPECT_EQ(r["error"], "NotFound: no hosts in group or with tag 'web'");
  EXPECT_EQ(r["client_pid"], 41);
  EXPECT_EQ(r["reported_pid"], 40);
}

TEST(EngineEntry, EveryRequestLeavesAnEventAndAllButTheQuietOnesAnAuditLine) {
  EngineHome h;
  ASSERT_TRUE(handle(h.engine, req::Ping{}, ClientInfo{.pid = 9, .cwd = std::string("/c")}));
  ASSERT_FALSE(handle(h.engine, req::FileRead{.host = "h", .path = "/etc/x"}));
  ASSERT_TRUE(handle(h.engine, req::Shutdown{}));

  auto audit = h.audit();
  // Three requests give two lines: the successful ping is quiet and left out, while the failed
  // read is kept.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["action"], "file_read");
  EXPECT_EQ(audit[0]["target"], "/etc/x");
  EXPECT_EQ(audit[1]["action"], "shutdown");
  EXPECT_FALSE(audit[1].contains("client_pid"));

  auto events = h.events("request");
  ASSERT_EQ(events.size(), 3u);
  // The record without its time stamp, whose place the last member takes.
  EXPECT_EQ(keys_of(events[0]), (std::vector<std::string>{"ts", "pid", "event", "client_cwd", "action",
                                                           "duration_ms", "ok", "client_pid", "quiet"}));
  EXPECT_EQ(events[0]["quiet"], true);
  EXPECT_EQ(events[1]["error_code"], "NOT_FOUND");
  // Without a client the record holds ts, action, duration_ms, ok; taking ts out moves ok to the
  // front, giving ok, action, duration_ms. For the ping above, client_cwd was last and moved
  // instead.
  EXPECT_EQ(keys_of(events[2]), (std::vector<std::string>{"ts", "pid", "event", "ok", "action", "duration_ms",
                                                           "quiet"}));
}

}  // namespace
}  // namespace pelk

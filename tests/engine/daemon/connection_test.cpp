#include "engine/daemon/connection.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/channel/build_version.h"
#include "core/channel/daemon_refusal.h"
#include "core/channel/envelope.h"
#include "core/log/audit_log.h"
#include "core/protocol/response.h"
#include "engine/daemon/home_watch.h"
#include "engine/engine_test_util.h"
#include "platform/local_socket.h"
#include "support/async_run.h"
#include "support/other_user.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace pelk {
namespace {

const std::string kToken = std::string(32, 't');
const std::string kOwn = "0.4.6+100/2";

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_build_stamp("100");
    daemon->token = kToken;
    daemon->dir = home.dir;
    daemon->engine = home.engine;
    daemon->timing.read_limit = test::kHangLimit;  // short only where the time-out is the point
  }

  // Sends `bytes` on a fresh connection (then ends the sending side when asked) and returns the
  // answer line, "" for no answer.
  std::string exchange(const std::string& bytes, bool end_sending = false) {
    return test::run_async<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      LocalStream client(ex), server(ex);
      asio::local::connect_pair(client, server);
      async::Permit permit = daemon->request_capacity.try_acquire();
      asio::co_spawn(ex, serve_connection(daemon, std::move(permit), std::move(server)), asio::detached);
      if (!bytes.empty()) co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
      if (end_sending) client.shutdown(asio::socket_base::shutdown_send);
      auto line = co_await read_json_line(client);
      co_return line ? *line : "read failed: " + line.error().message;
    });
  }

  std::string send(RequestBody body, const std::string& version = kOwn, bool observer = false,
                   std::uint32_t pid = 4242) {
    Envelope e;
    e.token = kToken;
    e.version = version;
    e.client_pid = pid;
    e.client_cwd = "/here";
    e.observer = observer;
    e.request = Request{std::move(body)};
    return exchange(encode_envelope(e) + "\n");
  }

  test::EngineHome home;
  std::shared_ptr<DaemonShared> daemon = std::make_shared<DaemonShared>();
};

JsonValue parsed(const std::string& line) { return JsonValue::parse(line); }

TEST_F(ConnectionTest, ServesARequestAndKeepsTheIdleAccounting) {
  auto answer = parsed(send(req::Ping{}));
  EXPECT_EQ(answer["result"]["pong"], true);
  EXPECT_FALSE(answer.contains("daemon"));
  EXPECT_EQ(daemon->active_requests, 0u);
  EXPECT_EQ(daemon->request_capacity.available(), kDaemonRequestCapacity);
}

// Going idle hands the allocator's free memory back, and once more a moment later: what the last
// request frees after its answer (its trace, a copy's pipelines winding down) goes back too, not
// only at the next housekeeping pass.
TEST_F(ConnectionTest, GoingIdleHandsMemoryBackAgainOnceTheLastRequestSettled) {
  Envelope e;
  e.token = kToken;
  e.version = kOwn;
  e.client_pid = 4242;
  e.request = Request{req::Ping{}};
  const std::string line = encode_envelope(e) + "\n";
  auto releases = test::run_async<std::pair<bool, bool>>(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::pair<bool, bool>> {
        LocalStream client(ex), server(ex);
        asio::local::connect_pair(client, server);
        async::Permit permit = daemon->request_capacity.try_acquire();
        asio::co_spawn(ex, serve_connection(daemon, std::move(permit), std::move(server)), asio::detached);
        co_await asio::async_write(client, asio::buffer(line), asio::use_awaitable);
        auto answer = co_await read_json_line(client);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
        const bool first = co_await test::eventually([&] { return daemon->last_release.load() != 0; });
        const std::int64_t at = daemon->last_release.load();
        const bool again = co_await test::eventually([&] { return daemon->last_release.load() != at; });
        co_return std::pair{first, again};
      });
  EXPECT_TRUE(releases.first);
  EXPECT_TRUE(releases.second);
  EXPECT_EQ(daemon->active_requests, 0u);
}

TEST_F(ConnectionTest, RefusesWhatIsNoGenuineRequestLine) {
  struct Case {
    const char* name;
    std::string bytes;
    bool end_sending;
    std::string answer;
    std::chrono::milliseconds read_limit = test::kHangLimit;
  };
  const std::string no_pid =
      R"({"token":")" + kToken + R"(","version":")" + kOwn + R"(","request":{"method":"ping"}})" + "\n";
  const std::vector<Case> cases = {
      {"another token, refused before the line ends", R"({"token":"zzz)", false,
       R"({"error":{"code":"DAEMON","message":"invalid daemon token"}})"},
      {"nothing within the time limit", "", false,
       R"({"error":{"code":"TIMEOUT","message":"daemon request read timed out"}})", std::chrono::milliseconds(100)},
      {"closed at once", "", true, ""},
      {"an empty line", "\n", false, ""},
      {"no client_pid", no_pid, false,
       R"({"error":{"code":"USAGE","message":"bad request: missing field `client_pid` at line 1 column )" +
           std::to_string(no_pid.size() - 1) + R"("}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->timing.read_limit = c.read_limit;
    EXPECT_EQ(exchange(c.bytes, c.end_sending), c.answer);
  }
  EXPECT_EQ(daemon->active_requests, 0u);
}

TEST(RequestLineAllowance, GrowsWithWhatHasArrived) {
  using std::chrono::milliseconds;
  const std::pair<std::uint64_t, milliseconds> cases[] = {
      {0, milliseconds(15000)},
      {1048575, milliseconds(15999)},
      {1048576, milliseconds(16000)},
      // A 64 MiB file write travels as about 85 MiB of Base64: 15 s would never do.
      {89478486, milliseconds(15000 + 85333)},
  };
  for (const auto& [received, allowed] : cases) {
    EXPECT_EQ(request_line_allowance(milliseconds(15000), received), allowed) << received;
  }
}

TEST_F(ConnectionTest, ARequestOfAnotherBuildThatDoesNotReadNamesBothBuilds) {
  // A request this build does not know, from a newer build: idle or busy, the answer says what a
  // restart would close.
  const std::string line = R"({"token":")" + kToken + R"(","version":"0.4.7+200/3","client_pid":1,)" +
                           R"("request":{"method":"teleport"}})" + "\n";
  for (const int active : {0, 1}) {
    daemon->active_requests = active;
    auto answer = parsed(exchange(line));
    EXPECT_EQ(answer["error"]["code"], "DAEMON");
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(
        "the running daemon (0.4.6+100/2) is another build than this pelk (0.4.7+200/3) and does not know this "
        "request: unknown variant `teleport`"))
        << answer.dump();
    EXPECT_EQ(answer["error"]["hint"],
              "`pelk daemon restart` loads this build but closes 0 session(s) and 0 forward(s) other agents may use");
  }
}

TEST_F(ConnectionTest, AnotherBuildIsServedOnlyWhereTheRulesAllow) {
  const RequestBody status = req::DaemonStatus{};
  EXPECT_EQ(parsed(send(req::Ping{}, "0.4.7+200/3"))["result"]["pong"], true);
  EXPECT_EQ(parsed(send(status, "0.4.6+200/2"))["error"]["message"],
            "version mismatch: daemon 0.4.6+100/2 vs client 0.4.6+200/2");

  daemon->active_requests = 1;  // one other request running: busy
  auto same_protocol = parsed(send(status, "0.4.6+200/2"));
  EXPECT_TRUE(same_protocol.contains("result"));
  EXPECT_EQ(same_protocol["daemon"], kOwn);
  auto other_protocol = parsed(send(status, "0.4.7+200/3"));
  EXPECT_EQ(other_protocol["error"]["message"],
            "the running daemon (0.4.6+100/2) speaks another protocol than this pelk (0.4.7+200/3) and is busy: "
            "0 session(s), 0 forward(s)");

  daemon->active_requests = 0;
  daemon->last_active_secs = 12345;
  auto observed = parsed(send(status, "0.4.6+200/2", true));
  EXPECT_TRUE(observed.contains("result"));
  EXPECT_FALSE(observed.contains("daemon"));
  EXPECT_EQ(daemon->last_active_secs, 12345u);  // observers are not activity
}

// A daemon leaving because its data folder went says so to every request that comes while it goes,
// whatever token it carries: also a folder replaced by a copy of itself, whose copied token file
// lets its clients' requests through the token check. Its clients then wait for it to go and start
// the folder's own; a daemon that is only stopping still says it is stopping.
TEST_F(ConnectionTest, ADaemonLeavingALostFolderSaysSoWhateverTheToken) {
  struct Case {
    const char* what;
    void (*change)(const DataDir& dir);  // none: the daemon stops as asked, its folder in place
    std::string token;
    Error answer;
  };
  const auto replaced_by_copy = [](const DataDir& dir) {
    const auto copy = dir.root.string() + ".cp";
    std::filesystem::copy(dir.root, copy, std::filesystem::copy_options::recursive);
    std::filesystem::rename(dir.root, dir.root.string() + ".del");
    std::filesystem::rename(copy, dir.root);
  };
  const Case cases[] = {
      {"stopping, the folder in place", nullptr, kToken, daemon_stopping_error()},
      {"replaced by a copy of itself, the token copied too", replaced_by_copy, kToken, home_lost_error()},
      {"removed, a token it cannot know", [](const DataDir& dir) { std::filesystem::remove_all(dir.root); },
       std::string(32, 'u'), home_lost_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::EngineHome own;
    daemon = std::make_shared<DaemonShared>();
    daemon->token = kToken;
    daemon->dir = own.dir;
    daemon->engine = own.engine;
    daemon->timing.read_limit = test::kHangLimit;
    daemon->timing.leave_grace = std::chrono::milliseconds(0);  // nothing runs to be given time
    own.home.write("run/daemon.token", kToken);
    daemon->home_mark = mark_home(own.dir);
    ASSERT_TRUE(daemon->home_mark);
    if (c.change) {
      c.change(own.dir);
      EXPECT_TRUE(test::run_async<bool>([&](asio::any_io_executor) { return leave_if_home_lost(daemon); }));
    } else {
      own.engine->stopping.store(true);
    }
    Envelope e;
    e.token = c.token;
    e.version = kOwn;
    e.client_pid = 4242;
    e.request = Request{req::Ping{}};
    EXPECT_EQ(parsed(exchange(encode_envelope(e) + "\n")), parsed(serialize_response(c.answer)));
    EXPECT_EQ(daemon->active_requests, 0u);
    std::filesystem::remove_all(own.dir.root.string() + ".del");
  }
}

// Request lines being read at once share one budget of bytes: a line that would pass it while
// another large one is still arriving is refused as BUSY (the daemon holds no more of it), and
// the first is served once it is whole. Nothing stays counted afterwards.
TEST_F(ConnectionTest, LinesReadAtOnceShareOneBudget) {
  daemon->line_budget.set_cap(1048576);
  auto ping_line = [](std::size_t cwd_bytes) {
    Envelope e;
    e.token = kToken;
    e.version = kOwn;
    e.client_pid = 1;
    e.client_cwd = std::string(cwd_bytes, 'c');
    e.request = Request{req::Ping{}};
    return encode_envelope(e) + "\n";
  };
  const std::string first = ping_line(700000);
  const std::string second = ping_line(500000);
  struct Answers {
    std::string second, first;
  };
  auto answers = test::run_async<Answers>([&](asio::any_io_executor ex) -> asio::awaitable<Answers> {
    Answers out;
    LocalStream a(ex), a_served(ex), b(ex), b_served(ex);
    asio::local::connect_pair(a, a_served);
    asio::local::connect_pair(b, b_served);
    asio::co_spawn(ex, serve_connection(daemon, daemon->request_capacity.try_acquire(), std::move(a_served)),
                   asio::detached);
    asio::co_spawn(ex, serve_connection(daemon, daemon->request_capacity.try_acquire(), std::move(b_served)),
                   asio::detached);
    const std::size_t held_back = 1000;
    co_await asio::async_write(a, asio::buffer(first.data(), first.size() - held_back), asio::use_awaitable);
    const bool arrived = co_await test::eventually([&] { return daemon->line_budget.used() >= 690000; });
    if (!arrived) co_return out;
    // The daemon may answer and close before it has read the whole line: the write may fail.
    std::error_code ignored;
    co_await asio::async_write(b, asio::buffer(second), asio::redirect_error(asio::use_awaitable, ignored));
    auto refused = co_await read_json_line(b);
    out.second = refused ? *refused : "read failed: " + refused.error().message;
    co_await asio::async_write(a, asio::buffer(first.data() + first.size() - held_back, held_back),
                               asio::use_awaitable);
    auto served = co_await read_json_line(a);
    out.first = served ? *served : "read failed: " + served.error().message;
    co_return out;
  });
  auto refused = parsed(answers.second);
  EXPECT_EQ(refused["error"]["code"], "BUSY") << answers.second;
  EXPECT_EQ(refused["error"]["message"],
            "daemon request line budget exhausted (1 MiB being read at once); request was not dispatched");
  EXPECT_EQ(refused["error"]["hint"], "try again when the large requests in flight (file writes) are done");
  EXPECT_EQ(parsed(answers.first)["result"]["pong"], true) << answers.first.substr(0, 200);
  EXPECT_TRUE(test::wait_until([&] { return daemon->line_budget.used() == 0; }));
  EXPECT_TRUE(test::wait_until([&] { return daemon->request_capacity.available() == kDaemonRequestCapacity; }));
}

TEST_F(ConnectionTest, TheAuditTrailTakesThePidFromTheSocket) {
  (void)send(req::HostTest{"web"}, kOwn, false, 4242);
  auto audit = home.audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["client_pid"], ::getpid());
  EXPECT_EQ(audit[0]["reported_pid"], 4242);
  EXPECT_EQ(audit[0]["client_cwd"], "/here");
}

// The client has its answer while the audit line still waits to be written (here for the audit
// lock, which the test holds); until that line is written the request still counts as running and
// holds its place, which is what a stop and the idle check wait for.
TEST_F(ConnectionTest, TheAnswerComesBeforeTheAuditLineWhichTheRequestStillWaitsFor) {
  test::ScopedEnv wait_long("PELK_AUDIT_LOCK_WAIT_SECS", "3600");
  auto held = AuditLogLock::acquire(home.dir.root);
  ASSERT_TRUE(held);
  struct Seen {
    std::string answer;
    std::uint64_t active_after_answer = 0;
    std::size_t capacity_after_answer = 0;
    std::size_t lines_after_answer = 0;
    bool settled = false;
  };
  Seen seen = test::run_async<Seen>([&](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen out;
    LocalStream client(ex), server(ex);
    asio::local::connect_pair(client, server);
    Envelope e;
    e.token = kToken;
    e.version = kOwn;
    e.client_pid = 4242;
    e.request = Request{req::HostTest{"web"}};
    const std::string bytes = encode_envelope(e) + "\n";
    asio::co_spawn(ex, serve_connection(daemon, daemon->request_capacity.try_acquire(), std::move(server)),
                   asio::detached);
    co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
    auto answer = co_await read_json_line(client);
    out.answer = answer ? *answer : "read failed: " + answer.error().message;
    out.active_after_answer = daemon->active_requests.load();
    out.capacity_after_answer = daemon->request_capacity.available();
    out.lines_after_answer = home.audit().size();
    held.reset();
    out.settled = co_await test::eventually([&] {
      return daemon->active_requests.load() == 0 && daemon->request_capacity.available() == kDaemonRequestCapacity;
    });
    co_return out;
  });

  auto answer = parsed(seen.answer);
  EXPECT_TRUE(answer.contains("result") || answer.contains("error")) << seen.answer;
  EXPECT_EQ(seen.active_after_answer, 1u);
  EXPECT_EQ(seen.capacity_after_answer, kDaemonRequestCapacity - 1);
  EXPECT_EQ(seen.lines_after_answer, 0u);
  EXPECT_TRUE(seen.settled);
  auto audit = home.audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["action"], "host_test");
  EXPECT_EQ(audit[0]["client_pid"], ::getpid());
}

TEST(BuildRules, DecideHowAnotherBuildIsTreated) {
  const EngineLoad idle{};
  const EngineLoad session{.open_sessions = 1};
  const EngineLoad operation{.active_operations = 1};
  struct Case {
    const char* client;
    Request request;
    bool observer;
    bool busy;
    EngineLoad load;
    BuildRule rule;
  };
  const Request host_test{req::HostTest{"web"}};
  const Request ping{req::Ping{}};
  const Request shutdown{req::Shutdown{}};
  const Case cases[] = {
      {"0.4.6+1/2", host_test, false, false, idle, BuildRule::Serve},       // same build
      {"0.4.6+2/9", ping, false, false, idle, BuildRule::Serve},            // ping
      {"0.4.6+2/9", shutdown, false, true, session, BuildRule::Serve},      // shutdown
      {"0.4.6+2/2", host_test, true, false, idle, BuildRule::Serve},        // observer, same protocol
      {"0.4.6+2/9", host_test, true, true, session, BuildRule::Mismatch},   // observer, other protocol
      {"0.4.6+2/2", host_test, false, false, idle, BuildRule::Mismatch},    // idle: may be replaced
      {"0.4.6+2/2", host_test, false, false, session, BuildRule::ServeNamingDaemon},
      {"0.4.6+2/2", host_test, false, false, operation, BuildRule::ServeNamingDaemon},
      {"0.4.6+2/2", host_test, false, true, idle, BuildRule::ServeNamingDaemon},
      {"0.4.6+2/9", host_test, false, true, idle, BuildRule::BusyOtherProtocol},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_build_rule("0.4.6+1/2", c.client, c.request, c.observer, c.busy, c.load), c.rule)
        << c.client << " method " << c.request.method_name();
  }
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// A process of another user that reaches the socket gets no answer at all.
TEST_F(ConnectionTest, APeerOfAnotherUserIsClosedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::OpenListener open;
  ASSERT_TRUE(open.listener);
  pid_t child = test::fork_as_other_user([&] {
    auto c = connect_local_socket(open.path);
    if (!c) return 3;
    Envelope e;
    e.token = kToken;
    e.version = kOwn;
    e.request = Request{req::Ping{}};
    std::string line = encode_envelope(e) + "\n";
    (void)::write(c->get(), line.data(), line.size());
    char buf[64];
    // End of stream or a reset: either way no answer.
    return ::read(c->get(), buf, sizeof buf) <= 0 ? 0 : 4;
  });
  UniqueFd accepted(::accept(open.listener->fd(), nullptr, nullptr));
  test::run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    LocalStream server(ex, asio::local::stream_protocol(), accepted.release());
    co_await serve_connection(daemon, daemon->request_capacity.try_acquire(), std::move(server));
    co_return true;
  });
  EXPECT_EQ(test::wait_exit_code(child), 0);
  EXPECT_NE(test::read_file(home.dir.daemon_log_path()).find("refused a connection from uid 65534"), std::string::npos);
  EXPECT_TRUE(home.audit().empty());
}

}  // namespace
}  // namespace pelk

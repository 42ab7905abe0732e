// Forwards through the engine's door against a real sshd: bytes both ways for every kind, the
// counters and errors, stop, and what a dropped connection does to each kind.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <signal.h>
#include <unistd.h>

#include "core/json/value.h"
#include "core/protocol/forward_records.h"
#include "core/protocol/result_codec.h"
#include "engine/engine.h"
#include "engine/forward/forward_table.h"
#include "engine/server_engine.h"
#include "engine/ssh/pool.h"
#include "support/held_port.h"
#include "support/tcp_listeners.h"
#include "support/tcp_peers.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// The engine runs on its own threads while the test drives plain blocking sockets.
class ForwardServerTest : public ::testing::Test {
 protected:
  // The server comes first because the saved host "web" has to point at it. Four threads run the
  // same io_context, so engine handlers can run at the same time, as long as work_ keeps run()
  // from returning when idle.
  void SetUp() override {
    sshd_ = Sshd::start();
    auto saved = save_server_hosts(home_.dir, *sshd_, {"web"});
    ASSERT_TRUE(saved) << saved.error().message;
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: forwards and pooled connections are ended first so that their pending
  // operations finish, then the work guard is dropped so that run() can return, then the threads
  // are joined. Joining with the guard still held would wait forever.
  void TearDown() override {
    home_.engine->forwards->abort_all();
    home_.engine->pool->close_all();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Sends one request through the engine and blocks the test thread until the answer is there. The
  // work runs on the io_ threads, so this must not be called from one of them.
  Result<JsonValue> call(RequestBody body) {
    auto engine = home_.engine;
    // A coroutine made from a lambda uses the captures inside the lambda object, not a copy. The
    // object therefore has to outlive the coroutine; as a local it does, because get() returns
    // after the coroutine has ended. It is good for one run, since body is moved out.
    auto run = [engine, body = std::move(body)]() mutable -> asio::awaitable<Result<JsonValue>> {
      Request request{std::move(body)};
      auto handled = engine_handle_request(engine, std::move(request), ClientInfo{});
      co_return co_await std::move(handled);
    };
    return asio::co_spawn(io_, run(), asio::use_future).get();
  }

  // Expects success. On failure it records the error and returns an empty ForwardInfo, because an
  // ASSERT cannot be used in a function that returns a value.
  ForwardInfo add(std::optional<std::string> local, std::optional<std::string> remote = std::nullopt,
                  std::optional<std::string> dynamic = std::nullopt) {
    auto r = call(req::ForwardAdd{"web", local, remote, dynamic});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return {};
    return *decode_result<ForwardInfo>(*r);
  }

  // A failed listing is recorded and comes back as an empty list, so the callers' size checks fail
  // instead of reading a missing result.
  std::vector<ForwardInfo> list() {
    auto r = call(req::ForwardList{});
    EXPECT_TRUE(r);
    return r ? *decode_result_list<ForwardInfo>(*r) : std::vector<ForwardInfo>{};
  }

  // Waits (without a time assertion) until the listing satisfies `ok`.
  template <class F>
  ForwardInfo await_listing(F ok) {
    // Holds the first forward of the latest listing, so this suits tests with a single forward. It
    // is returned even when the condition was not met, which is why callers check the fields
    // again.
    ForwardInfo first;
    wait_until(
        [&] {
          auto l = list();
          first = l.empty() ? ForwardInfo{} : l.front();
          return !l.empty() && ok(first);
        },
        50ms);
    return first;
  }

  // The two environment settings are declared before home_, so they are in place before the engine
  // is built and last until it is gone.
  ScopedEnv no_agent_{"SSH_AUTH_SOCK", nullptr};
  ScopedEnv file_secrets_{"PELK_SECRET_BACKEND", "file"};
  std::unique_ptr<Sshd> sshd_;
  EngineHome home_;
  asio::io_context io_;
  // Declared after io_, whose executor it takes. It is an optional so that TearDown can release it
  // while the object itself still exists.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// Numbered lines make a lost, doubled or swapped piece change the text, which repeated filler
// would hide. The text stops growing at the first line that reaches 300000 bytes.
std::string big_text() {
  std::string s;
  for (int i = 0; s.size() < 300000; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Asks by really connecting, so it also works for a listener in another process, such as sshd's.
// When the port answers, the probe is a connection of its own.
bool port_refuses(int port) {
  TcpClient c;
  return !c.connect(port);
}

// Whether the engine, which runs in this process, listens on TCP `port`.
bool listens_here(int port) { return listens_on(::getpid(), port); }

TEST_F(ForwardServerTest, LocalForwardCarriesBytesBothWaysUntilStopped) {
  EchoServer echo;
  // Port 0 lets the system choose, and the reply has to name the port it chose; the clients below
  // connect to that one.
  auto info = add("0:127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_NE(info.spec.bind_port, 0);
  EXPECT_EQ(info.spec.bind_addr, "127.0.0.1");
  EXPECT_EQ(info.description,
            fmt::format("local 127.0.0.1:{} -> (web) 127.0.0.1:{}", info.spec.bind_port, echo.port()));
  EXPECT_TRUE(info.id.size() == 6 && info.id[0] == 'f');
  std::string text = big_text();
  // Two clients in turn show that the listener outlives its first connection; the listing then
  // counts 2.
  for (int round = 0; round < 2; ++round) {
    TcpClient client;
    ASSERT_TRUE(client.connect(info.spec.bind_port));
    ASSERT_TRUE(client.send(text));
    // The target's answer still arrives after the client ended its side.
    client.shutdown_write();
    EXPECT_EQ(client.read_all(), text);
  }
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].connections, 2u);
  EXPECT_EQ(listed[0].failures, 0u);
  EXPECT_TRUE(listed[0].alive);
  auto ping = call(req::Ping{});
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["forwards"], 1);
  EXPECT_TRUE(listens_here(info.spec.bind_port));

  auto stopped = call(req::ForwardStop{info.id});
  ASSERT_TRUE(stopped);
  // The stop answer equals the record that add returned, although the listing has just shown two
  // connections. Traffic counts have to be read from the listing before a stop.
  EXPECT_EQ(*decode_result<ForwardInfo>(*stopped), info);
  EXPECT_TRUE(list().empty());
  // Checked at once, with no waiting: the engine has to have closed its listener by the time it
  // answers the stop.
  EXPECT_FALSE(listens_here(info.spec.bind_port));
  auto again = call(req::ForwardStop{info.id});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::NotFound);
  EXPECT_EQ(again.error().message, "no forward '" + info.id + "'");
  EXPECT_EQ(again.error().hint, "see `pelk forward list`");
}

TEST_F(ForwardServerTest, AClientWhoseTargetRefusesIsClosedAndCounted) {
  HeldClosedPort closed;
  const int dead = closed.port();
  auto info = add("0:127.0.0.1:" + std::to_string(dead));
  TcpClient client;
  // Connecting succeeds because the local listener accepts before the target is tried. The refusal
  // reaches the client as an end of input without a byte.
  ASSERT_TRUE(client.connect(info.spec.bind_port));
  EXPECT_EQ(client.read_all(), "");
  // Read once, without waiting, so the failure has to be counted before the client sees its socket
  // close. The refused client counts as a connection as well as a failure, and the forward itself
  // stays alive.
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].connections, 1u);
  EXPECT_EQ(l[0].failures, 1u);
  ASSERT_TRUE(l[0].last_error);
  EXPECT_TRUE(l[0].last_error->starts_with(fmt::format("web could not connect to 127.0.0.1:{}: ", dead)))
      << *l[0].last_error;
  EXPECT_TRUE(l[0].alive);
}

TEST_F(ForwardServerTest, RequestsAreCheckedBeforeAnythingStarts) {
  EchoServer echo;
  // Valid by itself, so the first row can fail just for naming two kinds at once.
  std::string spec = "0:127.0.0.1:" + std::to_string(echo.port());
  struct Case {
    req::ForwardAdd add;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {{"web", spec, std::nullopt, "1080"}, ErrorCode::Usage, "give exactly one of -L, -R or -D"},
      {{"web", std::nullopt, std::nullopt, std::nullopt}, ErrorCode::Usage, "give exactly one of -L, -R or -D"},
      {{"web", "8080:db", std::nullopt, std::nullopt}, ErrorCode::Usage,
       "bad forward spec '8080:db' (expected [bind:]port:host:hostport)"},
      {{"web", std::nullopt, "1:2:3:4:5", std::nullopt}, ErrorCode::Usage,
       "bad forward spec '1:2:3:4:5' (expected [bind:]port:host:hostport)"},
  };
  for (auto& c : cases) {
    auto r = call(c.add);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The host is looked up before the kind is checked.
  auto unknown = call(req::ForwardAdd{"nosuchhost", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(unknown);
  // The error must be another one, which shows that the unknown host was noticed before the
  // missing kind.
  EXPECT_NE(unknown.error().message, "give exactly one of -L, -R or -D");
  EXPECT_TRUE(list().empty());
}

TEST_F(ForwardServerTest, APortInUseIsAClearBindErrorAndNothingIsListed) {
  asio::io_context io;
  // This constructor binds and listens at once, and the acceptor holds the port until the test
  // ends. Its io_context never needs to run.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = taken.local_endpoint().port();
  auto r = call(req::ForwardAdd{"web", fmt::format("{}:127.0.0.1:22", port), std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  // The caller's choice to change, not a lost outcome.
  EXPECT_EQ(r.error().code, ErrorCode::Usage);
  EXPECT_TRUE(r.error().message.starts_with(fmt::format("bind 127.0.0.1:{}: ", port))) << r.error().message;
  EXPECT_NE(r.error().hint.value_or("").find("forward list"), std::string::npos);
  EXPECT_TRUE(list().empty());
}

TEST_F(ForwardServerTest, AnUnreachableHostLeavesThePortFree) {
  HeldClosedPort dead_ssh;
  // The change works without restarting the engine: the saved host is read for this request, and
  // no connection to "web" has been opened yet that could be reused.
  ASSERT_TRUE(rewrite_hosts(open_host_store(home_.dir), [&](std::vector<Host>& hosts) -> Result<void> {
    hosts[0].port = static_cast<std::uint16_t>(dead_ssh.port());
    return {};
  }));
  // The listener binds the port first; the host's refusal is the answer, not a port in use.
  ReservedPort held;
  const int port = held.port();
  auto r = call(req::ForwardAdd{"web", fmt::format("{}:127.0.0.1:22", port), std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  // A port that could not be bound would give Usage, as in the test above, so Connect shows that
  // the bind went through and the SSH connection failed.
  EXPECT_EQ(r.error().code, ErrorCode::Connect) << r.error().message;
  EXPECT_TRUE(list().empty());
  // The listener that was bound before the connection attempt has to be closed again when the
  // attempt fails.
  EXPECT_FALSE(listens_here(port));
}

TEST_F(ForwardServerTest, RemoteForwardCarriesTheServersConnectionsHere) {
  EchoServer echo;
  ReservedPort held;
  const int rport = held.port();
  // The direction is reversed: sshd listens on rport, and a client there is carried over SSH to
  // the engine, which connects to the echo server. Server and engine share this machine, so the
  // test can play both ends.
  auto info = add(std::nullopt, fmt::format("{}:127.0.0.1:{}", rport, echo.port()));
  EXPECT_EQ(info.spec.bind_port, rport);
  EXPECT_EQ(info.description, fmt::format("(web) 127.0.0.1:{} -> local 127.0.0.1:{}", rport, echo.port()));
  std::string text = big_text();
  TcpClient client;
  ASSERT_TRUE(client.connect(rport));
  ASSERT_TRUE(client.send(text));
  client.shutdown_write();
  EXPECT_EQ(client.read_all(), text);
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].connections, 1u);
  EXPECT_TRUE(l[0].alive);

  // A server that already listens there refuses a second listener.
  auto twice = call(req::ForwardAdd{"web", std::nullopt, fmt::format("{}:127.0.0.1:1", rport), std::nullopt});
  ASSERT_FALSE(twice);
  // Remote, because the server refused; a local port in use is Usage, since there the bind fails
  // in the engine itself.
  EXPECT_EQ(twice.error().code, ErrorCode::Remote);
  EXPECT_TRUE(twice.error().message.starts_with("server refused remote forward: ")) << twice.error().message;
  EXPECT_EQ(twice.error().hint, "sshd may have AllowTcpForwarding disabled, or the port is in use");
  EXPECT_EQ(list().size(), 1u);

  auto stopped = call(req::ForwardStop{info.id});
  ASSERT_TRUE(stopped);
  auto stopped_info = *decode_result<ForwardInfo>(*stopped);
  // The listing showed 1 before the stop; the stop answer carries no traffic counts here either.
  EXPECT_EQ(stopped_info.connections, 0u);
  EXPECT_TRUE(stopped_info.alive);
  // Needs waiting, unlike a local stop: the listener belongs to sshd, a separate process that
  // closes it in its own time. For the same reason the port is probed by connecting instead of
  // with listens_here.
  EXPECT_TRUE(wait_until([&] { return port_refuses(rport); }, 20ms));
}

TEST_F(ForwardServerTest, RemoteForwardCountsATargetThatRefuses) {
  ReservedPort held;
  const int rport = held.port();
  HeldClosedPort closed;
  const int dead = closed.port();
  add(std::nullopt, fmt::format("{}:127.0.0.1:{}", rport, dead));
  TcpClient client;
  ASSERT_TRUE(client.connect(rport));
  EXPECT_EQ(client.read_all(), "");
  // Waits, because the client may see its end of input before the failure is in the listing.
  auto l = await_listing([](const ForwardInfo& f) { return f.failures > 0; });
  EXPECT_EQ(l.connections, 1u);
  EXPECT_EQ(l.failures, 1u);
  ASSERT_TRUE(l.last_error);
  // Here the engine makes the connection to the target, so the text names no host; for a local
  // forward the server does it and the text begins with "web could not connect".
  EXPECT_TRUE(l.last_error->starts_with(fmt::format("connect 127.0.0.1:{}: ", dead))) << *l.last_error;
}

TEST_F(ForwardServerTest, RemoteForwardCountsATargetNameThatDoesNotResolve) {
  ReservedPort held;
  const int rport = held.port();
  // Names under .invalid are reserved and do not resolve. Adding the forward still succeeds, as
  // the name is looked up when a connection arrives.
  add(std::nullopt, fmt::format("{}:no-such-host.invalid:22", rport));
  TcpClient client;
  ASSERT_TRUE(client.connect(rport));
  EXPECT_EQ(client.read_all(), "");
  auto l = await_listing([](const ForwardInfo& f) { return f.failures > 0; });
  EXPECT_EQ(l.failures, 1u);
  EXPECT_EQ(l.last_error, "connect no-such-host.invalid:22: could not resolve to any address");
}

TEST_F(ForwardServerTest, RemoteForwardToPortZeroIsRefusedWithoutRegistering) {
  // A local forward accepts port 0 and reports the chosen port; a remote one is refused as a usage
  // error.
  auto r = call(req::ForwardAdd{"web", std::nullopt, "0:127.0.0.1:80", std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Usage);
  EXPECT_TRUE(list().empty());
}

TEST_F(ForwardServerTest, RemoteForwardIsRegisteredAgainAfterTheConnectionDrops) {
  EchoServer echo;
  // Held while the listener is down, so that it can be registered again on the same port.
  ReservedPort held;
  const int rport = held.port();
  add(std::nullopt, fmt::format("{}:127.0.0.1:{}", rport, echo.port()));
  // Kills the processes that serve sessions while the server goes on accepting, so the engine can
  // connect again. A count above 0 makes sure there was a connection to lose.
  ASSERT_GT(sshd_->signal_sessions(SIGKILL), 0);
  // Both conditions are needed: until the engine notices the loss, the forward is still listed as
  // alive with reconnects at 0.
  auto back = await_listing([](const ForwardInfo& f) { return f.reconnects == 1 && f.alive; });
  EXPECT_EQ(back.reconnects, 1u);
  EXPECT_TRUE(back.alive);
  TcpClient client;
  ASSERT_TRUE(client.connect(rport));
  client.send("again");
  client.shutdown_write();
  EXPECT_EQ(client.read_all(), "again");
}

TEST_F(ForwardServerTest, AnUnreachableHostIsTriedAgainAndEachFailureCounted) {
  ReservedPort held;
  add(std::nullopt, fmt::format("{}:127.0.0.1:1", held.port()));
  // The saved host now points at a port that refuses; then its connection drops.
  HeldClosedPort dead_ssh;
  // Done before the sessions are killed, otherwise the first retry could still reach the running
  // server and succeed.
  ASSERT_TRUE(rewrite_hosts(open_host_store(home_.dir), [&](std::vector<Host>& hosts) -> Result<void> {
    hosts[0].port = static_cast<std::uint16_t>(dead_ssh.port());
    return {};
  }));
  ASSERT_GT(sshd_->signal_sessions(SIGKILL), 0);
  // Two failures show that the engine goes on trying after the first. reconnects stays 0 because
  // it counts listeners that were registered again, not attempts.
  auto down = await_listing([](const ForwardInfo& f) { return f.failures >= 2; });
  EXPECT_FALSE(down.alive);
  EXPECT_GE(down.failures, 2u);
  ASSERT_TRUE(down.last_error);
  EXPECT_TRUE(down.last_error->starts_with("re-establishing the remote listener: ")) << *down.last_error;
  EXPECT_EQ(down.reconnects, 0u);
}

TEST_F(ForwardServerTest, DroppedConnectionCutsRunningClientsAndTheNextOneGetsANewConnection) {
  EchoServer echo;
  auto info = add("0:127.0.0.1:" + std::to_string(echo.port()));
  TcpClient running;
  ASSERT_TRUE(running.connect(info.spec.bind_port));
  running.send("one");
  // Waiting for the echo proves that the channel is open before the connection is killed;
  // otherwise the drop might hit a client that was still being set up.
  EXPECT_EQ(running.read_exact(3), "one");
  ASSERT_GT(sshd_->signal_sessions(SIGKILL), 0);
  // Ends instead of hanging: the channel went with its connection.
  running.read_all();
  std::string answer;
  bool connected = true;
  // A client that comes before the engine has noticed the loss may get no answer, so it is tried
  // again. A refused connect is different: the local listener should have stayed open, so
  // returning true ends the wait and the ASSERT below reports it.
  wait_until([&] {
    TcpClient next;
    connected = next.connect(info.spec.bind_port);
    if (!connected) return true;
    next.send("two");
    next.shutdown_write();
    answer = next.read_all();
    return answer == "two";
  });
  ASSERT_TRUE(connected);
  EXPECT_EQ(answer, "two");
  EXPECT_TRUE(list().front().alive);
}

TEST_F(ForwardServerTest, DynamicForwardServesSocksClients) {
  EchoServer echo;
  auto info = add(std::nullopt, std::nullopt, "0");
  EXPECT_EQ(info.description, fmt::format("socks5 127.0.0.1:{} -> out via (web)", info.spec.bind_port));
  // High byte first, as SOCKS sends ports: 8080 (0x1f90) becomes 1f 90.
  auto port_bytes = [](int p) { return std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xff)}; };
  {
    TcpClient c;
    ASSERT_TRUE(c.connect(info.spec.bind_port));
    // Offers one method, no authentication, and the server picks it. The s suffix keeps the NUL
    // bytes, at which a plain literal would end.
    c.send("\x05\x01\x00"s);
    EXPECT_EQ(c.read_exact(2), "\x05\x00"s);
    // The data follows the request without waiting for the reply, so the proxy has to pass on
    // bytes it has read beyond the request. Reading exactly the ten reply bytes leaves the echo
    // for read_all.
    c.send("\x05\x01\x00\x01\x7f\x00\x00\x01"s + port_bytes(echo.port()) + "socks5 data");
    EXPECT_EQ(c.read_exact(10), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "socks5 data");
  }
  {
    TcpClient c;
    ASSERT_TRUE(c.connect(info.spec.bind_port));
    c.send("\x04\x01"s + port_bytes(echo.port()) + "\x00\x00\x00\x01u\x00localhost\x00"s + "socks4a data");
    EXPECT_EQ(c.read_exact(8), "\x00\x5a\x00\x00\x00\x00\x00\x00"s);
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "socks4a data");
  }
  HeldClosedPort closed;
  const int dead = closed.port();
  {
    TcpClient c;
    ASSERT_TRUE(c.connect(info.spec.bind_port));
    // Greeting and request arrive in one piece and must still be answered one by one: two bytes
    // for the method, then a ten-byte reply whose second byte, 5, means connection refused.
    c.send("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + port_bytes(dead));
    EXPECT_EQ(c.read_all(), "\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s);
  }
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  // The three clients above count alike, whichever SOCKS version they spoke; the refused one is
  // also the single failure.
  EXPECT_EQ(l[0].connections, 3u);
  EXPECT_EQ(l[0].failures, 1u);
  ASSERT_TRUE(l[0].last_error);
  EXPECT_TRUE(l[0].last_error->starts_with(fmt::format("web could not connect to 127.0.0.1:{}: ", dead)))
      << *l[0].last_error;
}

TEST(ForwardEngine, OutsideTheDaemonNothingIsAdded) {
  EngineHome home(false);
  auto r = run_io<Result<JsonValue>>([&](asio::io_context&) -> asio::awaitable<Result<JsonValue>> {
    // The host does not exist, yet the answer is about the daemon, so that check comes before the
    // host lookup.
    Request request{req::ForwardAdd{"nosuchhost", "8080:db:80", std::nullopt, std::nullopt}};
    auto handled = engine_handle_request(home.engine, std::move(request), ClientInfo{});
    co_return co_await std::move(handled);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Usage);
  EXPECT_EQ(r.error().message, "port forwarding requires the daemon (drop --no-daemon)");
  // Listing is allowed without the daemon and gives an empty array instead of an error.
  auto listed = run_io<Result<JsonValue>>([&](asio::io_context&) -> asio::awaitable<Result<JsonValue>> {
    Request request{req::ForwardList{}};
    auto handled = engine_handle_request(home.engine, std::move(request), ClientInfo{});
    co_return co_await std::move(handled);
  });
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, JsonValue::array());
}

}  // namespace
}  // namespace pelk::test

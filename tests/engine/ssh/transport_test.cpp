// The three transports and the pump: the same session over TCP, a child's pipes and a
// channel of another connection; deadlines and the record of what the server sent.
#include "engine/ssh/transport.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "engine/ssh/connection.h"
#include "engine/ssh/ssh_test_util.h"
#include "support/held_port.h"

extern char** environ;

namespace pelk::ssh::test {
namespace {

// Starts `argv` with pipes on stdin and stdout, the way a ProxyCommand is started.
std::unique_ptr<Transport> spawn_relay(asio::any_io_executor ex, const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) return nullptr;
  return process_transport(ex, in[1], out[0], pid);
}

TEST(SshTransport, ASessionRunsOverAChildProcessesPipes) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto relay = spawn_relay(io.get_executor(),
                             {"bash", "-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}; cat <&3 & exec cat >&3", sshd->port())});
    EXPECT_TRUE(relay);
    if (!relay) co_return false;
    auto conn = co_await Connection::connect(std::move(relay), options_for(*sshd, io));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return false;
    EXPECT_EQ((*conn)->transport_kind(), TransportKind::Process);
    auto auth = co_await (*conn)->auth_publickey_file(sshd->user_key(), "");
    EXPECT_TRUE(auth && *auth == AuthStatus::Success);
    auto r = co_await run(**conn, "echo over pipes");
    EXPECT_TRUE(r && r->out == "over pipes\n");
    co_return true;
  });
}

TEST(SshTransport, ASessionRunsThroughAJumpHostsChannel) {
  auto jump = Sshd::start();
  auto target = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto hop = co_await login(*jump, io);
    EXPECT_TRUE(hop);
    if (!hop) co_return false;
    auto tunnel = co_await (*hop)->open_direct_tcpip("127.0.0.1", static_cast<std::uint16_t>(target->port()));
    EXPECT_TRUE(tunnel);
    if (!tunnel) co_return false;
    auto conn = co_await Connection::connect(channel_transport(std::move(*tunnel)), options_for(*target, io));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return false;
    auto auth = co_await (*conn)->auth_publickey_file(target->user_key(), "");
    EXPECT_TRUE(auth && *auth == AuthStatus::Success);
    auto r = co_await run(**conn, "head -c 3000000 /dev/zero | wc -c");
    EXPECT_TRUE(r);
    EXPECT_TRUE(r && r->out == "3000000\n");
    // The inner connection ends with the hop.
    (*hop)->close();
    co_await (*conn)->wait_closed();
    EXPECT_TRUE((*conn)->closed());
    co_return true;
  });
}

// A TCP server that accepts and then sends `greeting` (possibly nothing) and keeps quiet.
struct FakeServer {
  explicit FakeServer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  void serve(std::string greeting, bool close_after) {
    asio::co_spawn(acceptor.get_executor(), [this, greeting, close_after]() -> asio::awaitable<void> {
      std::error_code ec;
      auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (!greeting.empty()) co_await asio::async_write(sock, asio::buffer(greeting), asio::redirect_error(asio::use_awaitable, ec));
      if (close_after) co_return;
      held = std::make_unique<asio::ip::tcp::socket>(std::move(sock));
    }, asio::detached);
  }
  asio::ip::tcp::acceptor acceptor;
  std::unique_ptr<asio::ip::tcp::socket> held;
};

TEST(SshTransport, TheHandshakeDeadlineAndTheRecordOfWhatTheServerSent) {
  struct Case {
    const char* name;
    std::string greeting;
    bool close_after;
    ErrorCode code;
    std::string recorded;
    std::chrono::milliseconds deadline;  // short where the deadline is what ends the handshake
  };
  std::string http = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nBad Request";
  const Case cases[] = {
      {"silent", "", false, ErrorCode::Timeout, "", 300ms},
      {"http, then closes", http, true, ErrorCode::Connect, http.substr(0, 64), pelk::test::kHangLimit},
      {"http, stays", http, false, ErrorCode::Timeout, http.substr(0, 64), 300ms},
  };
  for (const Case& c : cases) {
    auto outcome = run_io<std::pair<Error, std::string>>([&](asio::io_context& io) -> asio::awaitable<std::pair<Error, std::string>> {
      FakeServer server(io);
      server.serve(c.greeting, c.close_after);
      auto tcp = co_await tcp_connect("127.0.0.1", server.port(), async::Clock::now() + pelk::test::kHangLimit);
      EXPECT_TRUE(tcp);
      ConnectOptions o;
      o.user = "nobody";
      o.executor = io.get_executor();
      o.deadline = async::Clock::now() + c.deadline;
      o.record = std::make_shared<TransportRecord>();
      auto conn = co_await Connection::connect(std::move(*tcp), o);
      EXPECT_FALSE(conn);
      server.acceptor.close();
      co_return std::pair{conn ? Error{} : conn.error(), o.record->first_bytes()};
    });
    EXPECT_EQ(outcome.first.code, c.code) << c.name << ": " << outcome.first.message;
    EXPECT_EQ(outcome.second, c.recorded) << c.name;
  }
}

TEST(SshTransport, TcpConnectNamesTheEndpointAndTheCause) {
  pelk::test::HeldClosedPort closed;
  const int closed_port = closed.port();
  auto e = run_io<Error>([&](asio::io_context&) -> asio::awaitable<Error> {
    std::error_code os;
    auto t = co_await tcp_connect("127.0.0.1", static_cast<std::uint16_t>(closed_port), async::Clock::now() + pelk::test::kHangLimit,
                                 &os);
    EXPECT_FALSE(t);
    EXPECT_EQ(os.value(), ECONNREFUSED);
    co_return t ? Error{} : t.error();
  });
  EXPECT_EQ(e.code, ErrorCode::Connect);
  EXPECT_EQ(e.message, fmt::format("tcp connect to 127.0.0.1:{}: Connection refused", closed_port));
}

}  // namespace
}  // namespace pelk::ssh::test

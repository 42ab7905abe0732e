// Why a connect failed, told apart against small stub servers: nothing listening, a port that
// accepts and says nothing, one that resets, one that answers HTTP; and the local-TUN probe.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/ssh/connect.h"
#include "engine/ssh/connect_diagnostics.h"
#include "engine/ssh/connect_probe.h"
#include "engine/ssh/connect_test_util.h"
#include "support/held_port.h"

namespace pelk::test {
namespace {

// A TCP listener on 127.0.0.1 that treats each connection one way, on a thread of its own.
class StubServer {
 public:
  enum class Mode { Silent, Reset, HttpThenClose, HttpThenHold };
  // Binds with port 0, so the kernel picks a free port, which getsockname reads back. The socket
  // listens before the thread starts, so a client can connect as soon as the constructor returns:
  // the backlog holds it until accept4 takes it.
  explicit StubServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("stub server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started in the body, not the initializer list: serve() uses held_, which is declared after
    // thread_ and would not be constructed yet.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes a thread blocked in accept4 with an error, which ends serve(). The
  // listener is closed only after the join, so its number cannot be reused under a running
  // accept4; from then on held_ has no other user and needs no lock.
  ~StubServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      static constexpr std::string_view kHttp = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      switch (mode_) {
        // Kept open and never written to, so the client waits for a banner until its own timeout.
        case Mode::Silent: held_.push_back(c); break;
        case Mode::Reset: {
          linger l{1, 0};  // close with a reset
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(c);
          break;
        }
        case Mode::HttpThenClose:
        case Mode::HttpThenHold:
          [[maybe_unused]] auto n = ::write(c, kHttp.data(), kHttp.size());
          // Shuts only the sending side, so the client reads the whole answer and then end of
          // stream. Closing outright with bytes from the client still unread could send a reset
          // and lose the answer.
          if (mode_ == Mode::HttpThenClose) {
            ::shutdown(c, SHUT_WR);
            held_.push_back(c);
          } else {
            // No end of stream follows, so the client's deadline ends the attempt: the case
            // expects Timeout where the closing one expects Connect.
            held_.push_back(c);
          }
          break;
      }
    }
  }
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

Result<HostConnection> connect_to(std::uint16_t port, bool tun) {
  ConnectFixture f;
  f.config.connect_timeout_secs = 0;  // counts as one second
  Host host;
  host.alias = "box";
  host.host = "127.0.0.1";
  host.port = port;
  host.user = "deploy";
  host.key = "/nonexistent";
  return run_io<Result<HostConnection>>([&](asio::io_context& io) -> asio::awaitable<Result<HostConnection>> {
    auto ctx = f.context(io);
    // A fixed probe answer makes the hint depend on the case, not on the machine that runs the
    // test.
    ctx.tun_probe = [tun](std::uint16_t) -> asio::awaitable<bool> { co_return tun; };
    auto conn = co_await connect_host(host, ctx);
    if (conn) conn->connection->close();
    co_return conn;
  });
}

TEST(ConnectFailure, EachKindOfDeadEndGetsItsOwnMessageAndHint) {
  using Mode = StubServer::Mode;
  struct Case {
    std::string what;
    std::optional<Mode> mode;  // none: nothing listens
    bool tun;
    ErrorCode code;
    std::string message;  // {target} and {port} are filled in
    std::string hint;
  };
  // A raw string: each "\r\n" here is four literal characters, as the error message is expected to
  // show them escaped.
  const std::string http_quoted = R"("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")";
  const Case cases[] = {
      {"closed port", std::nullopt, false, ErrorCode::Connect,
       "connect to {target}: tcp connect to 127.0.0.1:{port}: Connection refused",
       "nothing listens on that port: check the port and that sshd is running"},
      {"silent port", Mode::Silent, false, ErrorCode::Timeout, "connected to {target} but no SSH banner within 1s",
       std::string(kNoBannerHint)},
      {"silent port behind a TUN proxy", Mode::Silent, true, ErrorCode::Timeout,
       "connected to {target} but no SSH banner within 1s", std::string(kTunHint)},
      {"reset", Mode::Reset, false, ErrorCode::Connect,
       "connect to {target}: TCP accepted, then closed/reset before any SSH banner (", std::string(kFirewallHint)},
      {"reset behind a TUN proxy", Mode::Reset, true, ErrorCode::Connect,
       "TCP accepted, then closed/reset before any SSH banner (", std::string(kTunHint)},
      {"HTTP that closes", Mode::HttpThenClose, false, ErrorCode::Connect,
       "connect to {target}: not an SSH server; it sent " + http_quoted, std::string(kFixPortHint)},
      {"HTTP that stays", Mode::HttpThenHold, false, ErrorCode::Timeout,
       "{target} is not an SSH server; it sent " + http_quoted, std::string(kFixPortHint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the branch so that the stub, or the hold on the closed port, lasts through
    // connect_to; each case fills just one of the two.
    std::optional<StubServer> stub;
    std::optional<HeldClosedPort> closed;
    std::uint16_t port = 0;
    if (c.mode) {
      stub.emplace(*c.mode);
      port = stub->port();
    } else {
      port = static_cast<std::uint16_t>(closed.emplace().port());
    }
    auto r = connect_to(port, c.tun);
    ASSERT_FALSE(r);
    std::string expected = c.message;
    const std::string target = fmt::format("deploy@127.0.0.1:{}", port);
    for (auto [key, value] : {std::pair{"{target}", target}, std::pair{"{port}", std::to_string(port)}}) {
      for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
        expected.replace(at, std::string_view(key).size(), value);
      }
    }
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    // An expected text that ends in an open parenthesis is only a prefix: the reset cases leave
    // out the detail after it.
    if (expected.ends_with("(")) {
      EXPECT_THAT(r.error().message, ::testing::StartsWith(expected));
    } else {
      EXPECT_EQ(r.error().message, expected);
    }
    EXPECT_EQ(r.error().hint, c.hint);
  }
}

TEST(ConnectFailure, TheTunProbeAnswersOnlyWhenSomethingAccepts) {
  StubServer listening(StubServer::Mode::Silent);
  HeldClosedPort held;
  const auto closed = static_cast<std::uint16_t>(held.port());
  auto answers = run_io<std::pair<bool, bool>>([&](asio::io_context&) -> asio::awaitable<std::pair<bool, bool>> {
    // Calls probe_local_tun itself, which connect_to replaces with a fixed answer. A Silent stub
    // is enough for a yes, since it accepts and sends nothing.
    bool yes = co_await probe_local_tun(listening.port(), "127.0.0.1");
    bool no = co_await probe_local_tun(closed, "127.0.0.1");
    co_return std::pair{yes, no};
  });
  EXPECT_TRUE(answers.first);
  EXPECT_FALSE(answers.second);
}

}  // namespace
}  // namespace pelk::test

// Port forwards end to end: the real binary asks its daemon, which holds the forwards, against
// a real sshd; text and JSON output, list and stop, and the refusals.
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/held_port.h"
#include "support/tcp_listeners.h"
#include "support/tcp_peers.h"

namespace pelk::test {
namespace {

using namespace std::string_literals;

// Each test runs the binary several times through one RemotePelk. The daemon keeps the forwards
// between runs, so what one command adds, a later one can list or stop, and the order of commands
// counts. Bytes then travel through the forwarded port to an EchoServer, either with this helper
// or by a SOCKS exchange written out by hand. The helper gives `<refused>` when the connection
// fails; otherwise it sends the text, closes its sending side so the echo can end, and reads until
// the peer closes.
std::string echo_through(int port, const std::string& text) {
  TcpClient c;
  if (!c.connect(port)) return "<refused>";
  c.send(text);
  c.shutdown_write();
  return c.read_all();
}

TEST(ForwardEndToEnd, LocalForwardAddListStopInTextAndJson) {
  RemotePelk p;
  EchoServer echo;
  auto empty = p.run({"forward", "list"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "no active forwards\n");
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(p.run({"--json", "forward", "list"}).out, "[]\n");

  // Bind port 0 asks for a free port, so the number to connect to is known only from the JSON
  // answer.
  auto added = p.run({"--json", "forward", "add", "web", "-L", "0:127.0.0.1:" + std::to_string(echo.port())});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  auto info = Json::parse(added.out);
  int port = info["spec"]["bind_port"];
  ASSERT_NE(port, 0);
  EXPECT_EQ(info["spec"]["kind"], "local");
  EXPECT_EQ(info["host"], "web");
  EXPECT_EQ(info["alive"], true);
  EXPECT_EQ(echo_through(port, "hello through sshd\n"), "hello through sshd\n");

  auto text = p.run({"forward", "list"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  std::string id = info["id"];
  // `connections=1` is the one echo_through call above, counted although it has ended; another
  // connection before this list would change the number.
  EXPECT_EQ(text.out, fmt::format("{}  local 127.0.0.1:{} -> (web) 127.0.0.1:{}  connections=1\n", id, port,
                                  echo.port()));
  auto json = Json::parse(p.run({"--json", "forward", "list"}).out);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["id"], id);
  EXPECT_EQ(json[0]["connections"], 1);
  // With exceptions off, bad JSON parses to a discarded value that contains no key, so the check
  // below is then skipped.
  auto status = Json::parse(p.run({"--json", "daemon", "status"}).out, nullptr, false);
  if (status.contains("forwards")) {
    EXPECT_EQ(status["forwards"].size(), 1u);
  }

  // Seeing the daemon listen before the stop is what gives the opposite check after it a meaning.
  EXPECT_TRUE(listens_on(p.daemon_pid(), port));
  auto stopped = p.run({"forward", "stop", id});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "forward " + id + " stopped\n");
  EXPECT_FALSE(listens_on(p.daemon_pid(), port));
  auto missing = p.run({"--json", "forward", "stop", id});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.out.find("no forward '" + id + "'"), std::string::npos) << missing.out;
}

TEST(ForwardEndToEnd, RemoteAndDynamicForwardsCarryBytes) {
  RemotePelk p;
  EchoServer echo;
  ReservedPort held;
  // The port is fixed before the add because the spec, the expected text and the connection all
  // need the same number.
  const int rport = held.port();
  auto remote = p.run({"forward", "add", "web", "-R", fmt::format("{}:127.0.0.1:{}", rport, echo.port())});
  ASSERT_EQ(remote.exit_code, 0) << remote.err;
  EXPECT_NE(remote.out.find(fmt::format("  (web) 127.0.0.1:{} -> local 127.0.0.1:{}\n", rport, echo.port())),
            std::string::npos)
      << remote.out;
  EXPECT_EQ(echo_through(rport, "from the host side"), "from the host side");

  auto dynamic = p.run({"--json", "forward", "add", "web", "-D", "0"});
  ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
  int socks = Json::parse(dynamic.out)["spec"]["bind_port"];
  TcpClient c;
  ASSERT_TRUE(c.connect(socks));
  // SOCKS5 greeting: version 5, one method offered, method 0 for no authentication. The `s` suffix
  // keeps the zero byte, where a plain literal would be cut.
  c.send("\x05\x01\x00"s);
  EXPECT_EQ(c.read_exact(2), "\x05\x00"s);
  // Network order, high byte first: port 8080 is 0x1f90 and becomes the bytes 1f 90.
  std::string port_bytes{static_cast<char>(echo.port() >> 8), static_cast<char>(echo.port() & 0xff)};
  // A connect request by domain name (type 3) of 9 bytes. The payload leaves in the same send,
  // before the proxy has answered, so early bytes must reach the target too.
  c.send("\x05\x01\x00\x03\x09localhost"s + port_bytes + "via socks");
  // The success reply with an IPv4 address is ten bytes long; reading exactly that many leaves the
  // echo for read_all.
  EXPECT_EQ(c.read_exact(10), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
  c.shutdown_write();
  EXPECT_EQ(c.read_all(), "via socks");

  auto listed = Json::parse(p.run({"--json", "forward", "list"}).out);
  EXPECT_EQ(listed.size(), 2u);
}

TEST(ForwardEndToEnd, RefusalsAreClearErrors) {
  RemotePelk p;
  EchoServer taken;  // its port is in use
  // Nothing was sent anywhere: a usage error with a way out, never 125's "check the remote state".
  for (const std::string& spec : {fmt::format("{}:127.0.0.1:22", taken.port()),
                                  fmt::format("127.0.0.1:{}:127.0.0.1:22", taken.port())}) {
    auto in_use = p.run({"forward", "add", "web", "-L", spec});
    EXPECT_EQ(in_use.exit_code, 64) << in_use.err;
    EXPECT_TRUE(in_use.err.starts_with(fmt::format("error[USAGE]: bind 127.0.0.1:{}: ", taken.port()))) << in_use.err;
    EXPECT_NE(in_use.err.find("\nhint: choose another local port (0 takes a free one); `pelk forward list` shows"),
              std::string::npos)
        << in_use.err;
  }
  auto in_use_socks = p.run({"--json", "forward", "add", "web", "-D", std::to_string(taken.port())});
  EXPECT_EQ(in_use_socks.exit_code, 64) << in_use_socks.out;
  EXPECT_EQ(Json::parse(in_use_socks.out)["error"]["code"], "USAGE");
  // None of the three failed adds may leave an entry behind.
  EXPECT_EQ(p.run({"forward", "list"}).out, "no active forwards\n");

  auto bad = p.run({"forward", "add", "web", "-L", "8080:db"});
  EXPECT_EQ(bad.exit_code, 64) << bad.err;
  EXPECT_NE(bad.err.find("bad forward spec '8080:db' (expected [bind:]port:host:hostport)"), std::string::npos)
      << bad.err;

  // The same `-D 0` works in the test above, so the refusal here comes from `--no-daemon` alone.
  auto no_daemon = p.run({"--no-daemon", "forward", "add", "web", "-D", "0"});
  EXPECT_EQ(no_daemon.exit_code, 64);
  EXPECT_NE(no_daemon.err.find("needs the daemon"), std::string::npos) << no_daemon.err;
  // Without the daemon there is no forward table to read: an empty list would be a claim.
  auto no_daemon_list = p.run({"--no-daemon", "forward", "list"});
  EXPECT_EQ(no_daemon_list.exit_code, 64);
  EXPECT_NE(no_daemon_list.err.find("needs the daemon"), std::string::npos) << no_daemon_list.err;
}

}  // namespace
}  // namespace pelk::test

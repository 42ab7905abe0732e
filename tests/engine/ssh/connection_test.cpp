/*
 * Exercises SSH connections against a real OpenSSH server: host key check, authentication,
 * algorithm choice, key loading and remote forwards. Tests that need a server start their own sshd
 * and drive it from a coroutine under run_io. There `connect` stops before authentication, so a
 * test can make the auth calls itself, while `login` also authenticates and leaves a connection
 * ready for commands. Inside the coroutines only EXPECT macros are used, since ASSERT expands to a
 * plain `return`, which a coroutine may not contain; an explicit co_return guards against using a
 * failed result instead.
 */
#include "engine/ssh/connection.h"
#include "build_paths.h"

#include <signal.h>

#include <asio/ip/tcp.hpp>

#include "engine/ssh/ssh_test_util.h"
#include "support/held_port.h"
#include "support/process.h"

namespace pelk::ssh::test {
namespace {

TEST(SshConnection, ConnectsChecksTheHostKeyAndLogsInWithAKey) {
  auto sshd = Sshd::start();
  auto fp = pelk::test::run_process({"ssh-keygen", "-lf", sshd->host_key().string() + ".pub"});
  ASSERT_EQ(fp.exit_code, 0) << fp.err;
  // ssh-keygen -lf prints "256 SHA256:... comment (TYPE)". Dropping everything through the first
  // space and cutting at the next leaves just "SHA256:...", the form HostKey::fingerprint is
  // compared with.
  std::string expected_fp = fp.out.substr(fp.out.find(' ') + 1);
  expected_fp.resize(expected_fp.find(' '));
  std::string pub = sshd->host_public_key();
  // The same cut on "type base64 comment" keeps the middle word. A second space must exist:
  // without one, find returns npos and resize throws.
  std::string expected_b64 = pub.substr(pub.find(' ') + 1);
  expected_b64.resize(expected_b64.find(' '));

  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    std::optional<HostKey> seen;
    ConnectOptions o = options_for(*sshd, io);
    // Returning an empty Result accepts the key. The lambda writes to `seen` by reference, which
    // works because `seen` lives in this coroutine's frame for the whole of login.
    o.check_host_key = [&](const HostKey& k) -> asio::awaitable<Result<void>> {
      seen = k;
      co_return Result<void>{};
    };
    auto conn = co_await login(*sshd, o);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message) << sshd->log();
    if (!conn) co_return false;
    EXPECT_TRUE(seen);
    EXPECT_EQ(seen->type, "ssh-ed25519");
    EXPECT_EQ(seen->fingerprint, expected_fp);
    EXPECT_EQ(seen->base64, expected_b64);
    EXPECT_EQ((*conn)->host_key().fingerprint, expected_fp);
    EXPECT_TRUE((*conn)->server_banner().starts_with("SSH-2.0-OpenSSH")) << (*conn)->server_banner();
    // $USER is left for the remote shell to expand, so the reply shows which account the command
    // ran under as well as that it ran.
    auto r = co_await run(**conn, "echo hello from $USER");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->out, "hello from " + sshd->user() + "\n");
    EXPECT_EQ(r->status, 0u);
    co_return true;
  });
}

TEST(SshConnection, AStrangeKeyIsDeniedAndTheServerListsItsMethods) {
  // Banner makes sshd send the named file's text before authentication. The file has to have
  // content, as the test expects a banner that is not empty.
  auto sshd = Sshd::start({.extra_config = {"Banner " + std::string(PELK_SOURCE_DIR) + "/README.md"}});
  pelk::test::TempDir tmp;
  auto stranger = pelk::test::generate_key(tmp / "stranger");
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await connect(*sshd, options_for(*sshd, io));
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    // In the SSH protocol the failure reply to a "none" request lists the methods that may
    // continue, so this goes before auth_methods.
    auto none = co_await (*conn)->auth_none();
    EXPECT_TRUE(none);
    EXPECT_EQ(*none, AuthStatus::Denied);
    AuthMethods m = co_await (*conn)->auth_methods();
    EXPECT_TRUE(m.publickey);
    EXPECT_FALSE(m.password);
    auto banner = co_await (*conn)->auth_banner();
    EXPECT_TRUE(banner && !banner->empty());
    auto denied = co_await (*conn)->auth_publickey_file(stranger, "");
    EXPECT_TRUE(denied);
    EXPECT_EQ(*denied, AuthStatus::Denied);
    // Password login is not among the listed methods, so the test asks only that it does not
    // succeed and leaves open which other status comes back.
    auto password = co_await (*conn)->auth_password("not the password");
    EXPECT_TRUE(password);
    EXPECT_NE(*password, AuthStatus::Success);
    // The session is still good for the right key.
    auto ok = co_await (*conn)->auth_publickey_file(sshd->user_key(), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(*ok, AuthStatus::Success);
    co_return true;
  });
}

TEST(SshConnection, ARefusedHostKeyEndsTheConnectionBeforeAuthentication) {
  auto sshd = Sshd::start();
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    ConnectOptions o = options_for(*sshd, io);
    // This check fails instead of accepting. Its error has to come out of login with code and text
    // intact, as the expectations below compare both.
    o.check_host_key = [](const HostKey& k) -> asio::awaitable<Result<void>> {
      co_return fail(ErrorCode::HostKeyMismatch, "host key changed: " + k.fingerprint);
    };
    auto conn = co_await login(*sshd, o);
    EXPECT_FALSE(conn);
    if (conn) co_return false;
    EXPECT_EQ(conn.error().code, ErrorCode::HostKeyMismatch);
    EXPECT_TRUE(conn.error().message.starts_with("host key changed: SHA256:")) << conn.error().message;
    co_return true;
  });
  // Nothing was offered to the server after the key exchange.
  EXPECT_EQ(sshd->log().find("Accepted publickey"), std::string::npos);
}

TEST(SshConnection, AlgorithmListsReachLibssh) {
  auto sshd = Sshd::start();
  // `error` is the code login must fail with; nullopt means that login succeeds and a command runs
  // over the chosen algorithms.
  struct Case {
    std::string ciphers, macs;
    std::optional<ErrorCode> error;
  };
  const Case cases[] = {
      {"aes128-ctr", "hmac-sha2-256", std::nullopt},
      {"no-such-cipher", "", ErrorCode::Usage},
      {"", "hmac-md5-nonsense", ErrorCode::Usage},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh io_context and connection. The coroutine returns the error code, or
    // nullopt after a working command, so one comparison outside covers both kinds of row.
    auto got = run_io<std::optional<ErrorCode>>([&](asio::io_context& io) -> asio::awaitable<std::optional<ErrorCode>> {
      ConnectOptions o = options_for(*sshd, io);
      o.ciphers = c.ciphers;
      o.macs = c.macs;
      auto conn = co_await login(*sshd, o);
      if (!conn) co_return conn.error().code;
      auto r = co_await run(**conn, "echo ok");
      EXPECT_TRUE(r && r->out == "ok\n");
      co_return std::nullopt;
    });
    EXPECT_EQ(got, c.error) << c.ciphers << " / " << c.macs;
  }
}

TEST(SshConnection, LoadingAKeyFailsClearly) {
  pelk::test::TempDir tmp;
  auto locked = pelk::test::generate_key(tmp / "locked", "ed25519", "secret words");
  struct Case {
    std::filesystem::path path;
    std::string passphrase;
    bool ok;
  };
  // One good case and three ways to fail: wrong passphrase, no such file, and a file that is no
  // key. The failures share the Auth code and a message prefix that names the path.
  for (const Case& c : {Case{locked, "secret words", true}, Case{locked, "wrong", false},
                        Case{tmp / "missing", "", false}, Case{tmp.write("junk", "not a key\n"), "", false}}) {
    SCOPED_TRACE(c.path.string() + " / " + c.passphrase);
    auto key = load_private_key(c.path, c.passphrase);
    EXPECT_EQ(key.has_value(), c.ok);
    if (!key) {
      EXPECT_EQ(key.error().code, ErrorCode::Auth);
      EXPECT_TRUE(key.error().message.starts_with("cannot load key " + c.path.string() + ": ")) << key.error().message;
    }
  }
}

TEST(SshConnection, LogsInThroughAnAgent) {
  auto sshd = Sshd::start();
  pelk::test::TempDir tmp;
  std::string sock = (tmp / "agent.sock").string();
  // ssh-agent puts itself in the background and prints shell assignments, so run_process returns
  // while the agent lives on. The -a option fixes the socket path, so only the pid has to be
  // parsed from the output.
  auto agent = pelk::test::run_process({"ssh-agent", "-s", "-a", sock});
  ASSERT_EQ(agent.exit_code, 0) << agent.err;
  auto pid_at = agent.out.find("SSH_AGENT_PID=");
  ASSERT_NE(pid_at, std::string::npos);
  // "SSH_AGENT_PID=" is 14 characters long, so pid_at + 14 is the first digit; stoi stops at the
  // ';' after the number.
  pid_t agent_pid = std::stoi(agent.out.substr(pid_at + 14));
  auto added = pelk::test::run_process({"ssh-add", sshd->user_key().string()}, {.env = {{"SSH_AUTH_SOCK", sock}}});
  // From here on failures must not leave the test function early, or the kill at the end would be
  // skipped and the agent would outlive the test.
  EXPECT_EQ(added.exit_code, 0) << added.err;
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await connect(*sshd, options_for(*sshd, io));
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    auto auth = co_await (*conn)->auth_agent(sock);
    EXPECT_TRUE(auth) << (auth ? "" : auth.error().message);
    EXPECT_TRUE(auth && *auth == AuthStatus::Success);
    auto r = co_await run(**conn, "echo agent");
    EXPECT_TRUE(r && r->out == "agent\n");
    co_return true;
  });
  kill(agent_pid, SIGTERM);
}

TEST(SshConnection, GlobalRequestsRunOneAtATimeBetweenKeepalives) {
  auto sshd = Sshd::start();
  // Held between the rounds, so that each round's listener gets the same port.
  pelk::test::ReservedPort held;
  const int port = held.port();
  // Tells whether something accepts TCP connections on the port. The connect is synchronous and
  // has its own io_context, so it can be called from inside the coroutine; with the error_code
  // overload a refused connect gives false instead of throwing.
  auto listening = [&] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
    return !ec;
  };
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    ConnectOptions o = options_for(*sshd, io);
    // Keepalives keep going in between. Only a server silent for the whole hang limit counts as
    // lost: a loaded machine may leave sshd unscheduled for seconds.
    o.keepalive_interval = std::chrono::milliseconds(5);
    // Dividing two durations gives a plain count: were the limit 10 s, 10000 ms / 5 ms would allow
    // 2000 unanswered keepalives.
    o.keepalive_count_max = static_cast<int>(std::chrono::milliseconds(pelk::test::kHangLimit) / o.keepalive_interval);
    auto conn = co_await login(*sshd, o);
    EXPECT_TRUE(conn);
    if (!conn) co_return false;
    // A round binds the port, is refused a second bind and cancels. The next round can bind the
    // same port only if the cancel really released it on the server.
    for (int round = 0; round < 3; ++round) {
      auto bound = co_await (*conn)->tcpip_forward("127.0.0.1", static_cast<std::uint16_t>(port));
      EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
      EXPECT_TRUE(bound && *bound == port);
      EXPECT_TRUE(listening());
      // The server refuses a second listener on the same port; that answer is the forward's own.
      auto twice = co_await (*conn)->tcpip_forward("127.0.0.1", static_cast<std::uint16_t>(port));
      EXPECT_FALSE(twice);
      if (!twice) {
        EXPECT_EQ(twice.error().code, ErrorCode::Remote);
      }
      auto cancelled = co_await (*conn)->cancel_tcpip_forward("127.0.0.1", static_cast<std::uint16_t>(port));
      EXPECT_TRUE(cancelled) << (cancelled ? "" : cancelled.error().message);
      // Nothing else is asked now: the next bytes from the server answer a keepalive, which thus
      // ran between this round's requests and the next.
      const std::uint64_t seen = (*conn)->traffic().bytes_in;
      EXPECT_TRUE(co_await pelk::test::eventually([&] { return (*conn)->traffic().bytes_in > seen; }));
    }
    // Port 0 is refused with an error, and the refusal must leave the connection open.
    auto zero = co_await (*conn)->tcpip_forward("127.0.0.1", 0);
    EXPECT_FALSE(zero);
    EXPECT_FALSE((*conn)->closed());
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::ssh::test

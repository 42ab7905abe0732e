// Host trust against a real sshd: the presented key and its standing, the confirmed write that
// replaces the recorded key, and the refusals that change nothing.
#include "engine/ssh/host_key_trust.h"

#include "core/json/value.h"
#include "engine/ssh/connect_test_util.h"
#include "support/held_port.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace pelk::test {
namespace {

// Gives each test a running sshd, a Host record pointing at it, the server's fingerprint as
// ssh-keygen reports it, and a known_hosts line that records a different key for the same address.
// Tests write that line themselves when they want the server's key to look changed.
class HostTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = Sshd::start();
    host_ = ConnectFixture::host_for(*sshd_);
    auto fp = run_process({"ssh-keygen", "-lf", sshd_->host_key().string() + ".pub"});
    ASSERT_EQ(fp.exit_code, 0);
    fingerprint_ = fp.out.substr(fp.out.find("SHA256:"));
    fingerprint_.resize(fingerprint_.find(' '));
    auto old = generate_key(f_.tmp / "old_host");
    std::string pub = read_file(old.string() + ".pub");
    // The inner find locates the first space and the outer one the second, so "type base64
    // comment" is cut to "type base64", with the lookup name put in front.
    old_line_ = lookup() + " " + pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n";
  }

  // known_hosts writes a host on a port other than 22 as "[address]:port"; a line under the bare
  // address would not be an entry for this server.
  std::string lookup() const { return "[127.0.0.1]:" + std::to_string(sshd_->port()); }

  // Runs trust_host_key for the alias "web". Without a fingerprint it only reports the presented
  // key; with one it confirms the replacement. Names passed to the callback are collected in
  // `dropped`, which may be null.
  Result<JsonValue> trust(std::optional<std::string> fingerprint, std::vector<std::string>* dropped = nullptr) {
    return run_io<Result<JsonValue>>([&](asio::io_context& io) -> asio::awaitable<Result<JsonValue>> {
      auto ctx = f_.context(io);
      // Reads host_ at the time of the call, so a test can change a field such as the port after
      // SetUp and before calling trust.
      ctx.find_host = [&](std::string_view name) -> Result<Host> {
        if (name != "web") return fail(ErrorCode::NotFound, fmt::format("unknown host alias '{}'", name));
        return host_;
      };
      co_return co_await trust_host_key(ctx, "web", fingerprint, [&](std::string_view h) {
        if (dropped) dropped->emplace_back(h);
      });
    });
  }

  std::unique_ptr<Sshd> sshd_;
  ConnectFixture f_;
  Host host_;
  std::string fingerprint_, old_line_;
};

TEST_F(HostTrust, ShowsAChangedKeyThenReplacesItOnceConfirmed) {
  f_.tmp.write("data/known_hosts", "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOa7i3tQ0bJ0oGbF7KkQy1pNn0H6kq5nX2z0Q4v9cW3m\n" + old_line_);
  const std::string before = read_file(f_.data.own_known_hosts_path());
  auto shown = trust(std::nullopt);
  ASSERT_TRUE(shown) << shown.error().message;
  // Comparing whole dumps makes an added or missing field fail as well as a wrong value.
  EXPECT_EQ(shown->dump(), JsonValue({{"host", "web"},
                                      {"presented_fingerprint", fingerprint_},
                                      {"algorithm", "ssh-ed25519"},
                                      {"status", fmt::format("changed (recorded key differs: {}:2)",
                                                             f_.data.own_known_hosts_path().string())},
                                      {"trusted", false}})
                                .dump());
  EXPECT_EQ(read_file(f_.data.own_known_hosts_path()), before);

  std::vector<std::string> dropped;
  // The trailing space and newline must not keep the fingerprint from matching.
  auto written = trust(fingerprint_ + " \n", &dropped);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ((*written)["trusted"], true);
  EXPECT_EQ((*written)["removed_old_entries"], 1);
  EXPECT_EQ((*written)["trusted_fingerprint"], fingerprint_);
  EXPECT_EQ(dropped, std::vector<std::string>{"web"});
  EXPECT_EQ(read_file(f_.data.own_known_hosts_path()),
            "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOa7i3tQ0bJ0oGbF7KkQy1pNn0H6kq5nX2z0Q4v9cW3m\n" +
                sshd_->known_hosts_line() + "\n");

  // The next connect passes the check with the new key.
  auto conn = run_io<Result<HostConnection>>([&](asio::io_context& io) -> asio::awaitable<Result<HostConnection>> {
    auto c = co_await connect_host(host_, f_.context(io));
    // Closed here, while the io_context that serves the connection is still running; only the
    // result is looked at afterwards.
    if (c) c->connection->close();
    co_return c;
  });
  EXPECT_TRUE(conn) << conn.error().message;
}

TEST_F(HostTrust, ARefusedConfirmationChangesNothing) {
  f_.tmp.write("data/known_hosts", old_line_);
  std::vector<std::string> dropped;
  // A fingerprint other than the presented one must stop before the write: the file keeps its
  // content and the callback is not called.
  auto wrong = trust("SHA256:not-the-key", &dropped);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::HostKeyMismatch);
  EXPECT_EQ(wrong.error().message, "web now presents " + fingerprint_ + ", not the confirmed SHA256:not-the-key");
  EXPECT_EQ(wrong.error().hint, "nothing was changed; verify the fingerprint again");
  EXPECT_EQ(read_file(f_.data.own_known_hosts_path()), old_line_);
  EXPECT_TRUE(dropped.empty());

  std::string pub = sshd_->host_public_key();
  // Here the confirmed fingerprint is the right one, yet the server's own key is marked @revoked.
  // Confirmation does not override a revocation.
  f_.tmp.write("data/known_hosts", "@revoked " + lookup() + " " + pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n");
  auto revoked = trust(fingerprint_);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code, ErrorCode::HostKeyMismatch);
  EXPECT_EQ(revoked.error().message, fmt::format("web: key {} is revoked (revoked ({}:1))", fingerprint_,
                                                 f_.data.own_known_hosts_path().string()));
}

TEST_F(HostTrust, AServerThatNeverShowsAKeyIsReported) {
  HeldClosedPort closed_port;
  // Takes effect through the find_host lambda in trust, which returns host_ as it now stands.
  host_.port = static_cast<std::uint16_t>(closed_port.port());
  auto closed = trust(std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, ErrorCode::Connect);
  EXPECT_THAT(closed.error().message, ::testing::StartsWith("tcp connect to 127.0.0.1:"));

  // Names a file that this test does not create, so an SSH config on the machine cannot supply the
  // alias. The call below uses the fixture's context directly, without the find_host replacement
  // in trust.
  ScopedEnv no_config("PELK_SSH_CONFIG", (f_.tmp / "no_ssh_config").string());
  auto missing = run_io<Result<JsonValue>>([&](asio::io_context& io) -> asio::awaitable<Result<JsonValue>> {
    co_return co_await trust_host_key(f_.context(io), "nowhere-at-all", std::nullopt, {});
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
}

}  // namespace
}  // namespace pelk::test

// Logging in against a real sshd through connect_host: which credentials are offered in which
// order, the labels they succeed with, and the failure message and hint when nothing works.
#include "engine/ssh/auth_driver.h"

#include "engine/ssh/connect_test_util.h"
#include "support/openssh_word.h"
#include "support/process.h"
#include "support/test_user.h"

namespace pelk::test {
namespace {

using ssh::test::run;

struct Outcome {
  std::optional<std::string> auth;
  std::optional<Error> error;
};

Outcome login(const ConnectFixture& f, const Host& host, std::function<void(ConnectContext&)> adjust = {}) {
  return run_io<Outcome>([&](asio::io_context& io) -> asio::awaitable<Outcome> {
    auto ctx = f.context(io);
    if (adjust) adjust(ctx);
    auto conn = co_await connect_host(host, ctx);
    if (!conn) co_return Outcome{std::nullopt, conn.error()};
    auto r = co_await run(*conn->connection, "echo in");
    EXPECT_TRUE(r && r->out == "in\n");
    co_return Outcome{conn->auth, std::nullopt};
  });
}

std::string describe(const Outcome& o) {
  if (o.auth) return *o.auth;
  return o.error->message + " / hint: " + o.error->hint.value_or("-");
}

class AuthDriver : public ::testing::Test {
 protected:
  void SetUp() override { sshd_ = Sshd::start({.extra_config = {"MaxAuthTries 30"}}); }
  Host host() const { return ConnectFixture::host_for(*sshd_); }
  // A key the server accepts, written where the test wants it.
  std::filesystem::path authorized_key(const std::filesystem::path& path, const std::string& passphrase = "") {
    std::filesystem::create_directories(path.parent_path());
    generate_key(path, "ed25519", passphrase);
    sshd_->authorize(read_file(path.string() + ".pub"));
    return path;
  }
  std::filesystem::path stranger(const std::string& name) { return generate_key(f_.tmp / name); }

  std::unique_ptr<Sshd> sshd_;
  ConnectFixture f_;
};

TEST_F(AuthDriver, EachKeySourceLogsInWithItsLabel) {
  auto identity = authorized_key(f_.tmp / "ids" / "work_key");
  authorized_key(f_.home / ".ssh" / "id_ecdsa");
  struct Case {
    std::string what;
    std::function<void(Host&)> set;
    std::string label;
  };
  const Case cases[] = {
      {"the host's key file", [&](Host&) {}, "publickey"},
      {"an identity file after a refused one",
       [&](Host& h) {
         h.key.reset();
         h.identity_files = {stranger("nope").string(), identity.string()};
       },
       "publickey(" + identity.string() + ")"},
      {"a default key file",
       [&](Host& h) {
         h.key.reset();
         h.identities_only = false;
       },
       "publickey(~/.ssh/id_ecdsa)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host h = host();
    c.set(h);
    auto o = login(f_, h);
    EXPECT_EQ(o.auth, c.label) << describe(o);
  }
}

TEST_F(AuthDriver, AManagedKeyLogsInWithItsStoredPassphrase) {
  auto made = generate_key(DataDir(f_.data).keys_dir() / "deploy", "ed25519", "s3cret-Passphrase");
  sshd_->authorize(read_file(made.string() + ".pub"));
  ASSERT_TRUE(put_secret(f_.secrets(), key_passphrase_secret_name("deploy"), "s3cret-Passphrase"));
  Host h = host();
  h.key.reset();
  h.key_name = "deploy";
  auto o = login(f_, h);
  EXPECT_EQ(o.auth, "publickey") << describe(o);
}

TEST_F(AuthDriver, ACertificateSignedByATrustedAuthorityLogsIn) {
  auto ca = generate_key(f_.tmp / "ca");
  sshd_ = Sshd::start({.extra_config = {"TrustedUserCAKeys " + openssh_word(ca.string() + ".pub")}});
  auto key = stranger("certified");  // not in authorized_keys: only the certificate can work
  sign_user_key(ca, key, sshd_->user());
  Host h = host();
  h.key = key.string();
  auto o = login(f_, h);
  EXPECT_EQ(o.auth, "publickey-cert(configured)") << describe(o);

  // Without the authority the certificate is refused and the bare key is offered after it.
  sshd_ = Sshd::start();
  h = host();
  h.key = key.string();
  o = login(f_, h);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, ErrorCode::Auth);
  EXPECT_NE(o.error->message.find("tried: publickey-cert(configured), publickey(configured);"), std::string::npos)
      << o.error->message;
}

TEST_F(AuthDriver, AConfiguredKeyKeepsTheAgentOutUnlessIdentitiesOnlyIsOff) {
  TestAgent agent(f_.tmp.path());
  agent.add(sshd_->user_key());
  Host h = host();
  h.key = stranger("refused").string();
  auto use_agent = [&](ConnectContext& ctx) { ctx.agent_socket = agent.socket(); };

  auto o = login(f_, h, use_agent);
  ASSERT_TRUE(o.error) << describe(o);
  EXPECT_EQ(o.error->code, ErrorCode::Auth);
  EXPECT_EQ(o.error->message, fmt::format("authentication failed for {}@{}:{} (tried: publickey(configured); server "
                                          "allows: PublicKey)",
                                          h.user, h.host, h.port));
  EXPECT_EQ(o.error->hint, "the server accepts only keys (no password): configure the key it knows with `pelk host "
                           "edit web --key <path>` (ask the user which), or add it to ssh-agent");

  h.identities_only = false;
  o = login(f_, h, use_agent);
  EXPECT_EQ(o.auth, "publickey(agent)") << describe(o);
}

// A server whose refusal names keys only is never answered with a password hint: whatever was
// offered, the next step is a key. One that takes passwords keeps the password hint.
TEST_F(AuthDriver, AServerThatTakesOnlyKeysGetsAKeyHint) {
  f_.config.use_agent = false;
  ASSERT_TRUE(put_secret(f_.secrets(), host_password_secret_name("web"), "not-the-Password-1"));
  const std::string key_hint =
      "the server accepts only keys (no password): configure the key it knows with `pelk host edit web --key "
      "<path>` (ask the user which), or add it to ssh-agent";
  struct Case {
    std::string what;
    std::vector<std::string> sshd_config;
    std::function<void(Host&)> set;
    std::string tried_and_allowed;  // the message's "(tried: ...; server allows: ...)" part
    std::string hint;               // {target} stands for "--host H --port P --user U"
  };
  const Case cases[] = {
      {"a password only",
       {"AuthenticationMethods publickey"},
       [](Host& h) { h.key.reset(); },
       "(tried: password; server allows: PublicKey)",
       key_hint},
      {"a refused key and a password",
       {"AuthenticationMethods publickey"},
       [&](Host& h) { h.key = stranger("refused").string(); },
       "(tried: publickey(configured); server allows: PublicKey)",
       key_hint},
      {"an unsaved host with a refused default key",
       {"AuthenticationMethods publickey"},
       [&](Host& h) {
         h.key.reset();
         h.unsaved = true;
         h.alias = "root@example";
         generate_key(f_.home / ".ssh" / "id_ed25519");
       },
       "(tried: publickey(~/.ssh/id_ed25519); server allows: PublicKey)",
       "'root@example' is not a saved host and the server accepts only keys (no password): save it with the key it "
       "knows: `pelk host add NAME {target} --key <path>` (ask the user which), or add it to ssh-agent"},
      {"a server that also takes a password",
       {"PasswordAuthentication yes"},
       [](Host& h) { h.key.reset(); },
       "(tried: password; server allows: PublicKey,Password)",
       "credentials were rejected; ask the user to confirm them and update with `pelk host set-password web`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sshd_ = Sshd::start({.extra_config = c.sshd_config});
    std::filesystem::remove(f_.home / ".ssh" / "id_ed25519");
    std::filesystem::remove(f_.home / ".ssh" / "id_ed25519.pub");
    Host h = host();
    c.set(h);
    auto o = login(f_, h);
    ASSERT_TRUE(o.error) << describe(o);
    EXPECT_EQ(o.error->code, ErrorCode::Auth);
    EXPECT_THAT(o.error->message, ::testing::EndsWith(c.tried_and_allowed));
    std::string hint = c.hint;
    if (auto at = hint.find("{target}"); at != std::string::npos) {
      hint.replace(at, 8, fmt::format("--host {} --port {} --user {}", h.host, h.port, h.user));
    }
    EXPECT_EQ(o.error->hint, hint);
  }
}

TEST_F(AuthDriver, TheAgentOffersAtMostSixKeysInItsOrder) {
  TestAgent agent(f_.tmp.path());
  for (int i = 0; i < 7; ++i) agent.add(stranger(fmt::format("k{}", i)));
  agent.add(sshd_->user_key());  // the eighth: never offered
  Host h = host();
  h.key.reset();
  f_.config.use_default_keys = false;
  auto o = login(f_, h, [&](ConnectContext& ctx) { ctx.agent_socket = agent.socket(); });
  ASSERT_TRUE(o.error) << describe(o);
  EXPECT_EQ(o.error->message,
            fmt::format("authentication failed for {}@{}:{} (tried: publickey(agent), publickey(agent), "
                        "publickey(agent), publickey(agent), publickey(agent), publickey(agent); server allows: "
                        "PublicKey; ssh-agent holds 8 keys, only the first 6 were offered (servers disconnect after "
                        "too many); configure the right one with `--key`)",
                        h.user, h.host, h.port));
  // The server never saw the eighth key.
  auto fp = run_process({"ssh-keygen", "-lf", sshd_->user_key().string() + ".pub"});
  ASSERT_EQ(fp.exit_code, 0);
  const std::string eighth = fp.out.substr(fp.out.find("SHA256:"), 50);
  EXPECT_THAT(sshd_->log(), ::testing::Not(::testing::HasSubstr(eighth)));
  EXPECT_THAT(sshd_->log(), ::testing::HasSubstr("Failed publickey"));

  TestAgent second(f_.tmp.path() / "second");
  second.add(stranger("a"));
  second.add(sshd_->user_key());
  for (int i = 0; i < 6; ++i) second.add(stranger(fmt::format("b{}", i)));
  o = login(f_, h, [&](ConnectContext& ctx) { ctx.agent_socket = second.socket(); });
  EXPECT_EQ(o.auth, "publickey(agent)") << describe(o);
}

TEST_F(AuthDriver, NothingConfiguredSendsNothingAndNamesTheUntriedKeys) {
  f_.config.use_agent = false;
  f_.config.use_default_keys = false;
  generate_key(f_.home / ".ssh" / "spare");
  generate_key(DataDir(f_.data).keys_dir() / "mine");
  Host h = host();
  h.key.reset();
  auto o = login(f_, h);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message,
            fmt::format("authentication failed for {}@{}:{} (tried: nothing; server allows: unknown)", h.user, h.host,
                        h.port));
  EXPECT_EQ(o.error->hint,
            "no credentials configured: store a password with `pelk host set-password web` (ask the user for it), or "
            "configure a key with `pelk host edit web --key <path>`; untried private keys here: ~/.ssh/spare, key:mine "
            "(pass one to `host add`/`host edit` as --key PATH, key:K as --key-name K)");
}

TEST_F(AuthDriver, AnEncryptedDefaultKeyIsSkippedWithANote) {
  f_.config.use_agent = false;
  generate_key(f_.home / ".ssh" / "id_ed25519", "ed25519", "locked-Passphrase");
  f_.tmp.write("home/.ssh/id_rsa", "not a key\n");
  Host h = host();
  h.key.reset();
  h.unsaved = true;
  h.alias = "root@example";
  auto o = login(f_, h);
  ASSERT_TRUE(o.error);
  EXPECT_THAT(o.error->message,
              ::testing::EndsWith("(tried: nothing; server allows: unknown; skipped ~/.ssh/id_ed25519 "
                                  "(passphrase-protected: add it to ssh-agent, or `pelk host edit <alias> --key` + "
                                  "`host set-password <alias> --passphrase`); skipped ~/.ssh/id_rsa (unreadable))"));
  EXPECT_THAT(o.error->hint.value_or(""),
              ::testing::StartsWith("'root@example' is not a saved host, so only keys/agent are tried"));
}

TEST_F(AuthDriver, AnEncryptedHostKeyWithoutItsPassphraseFailsBeforeAnythingIsSent) {
  auto locked = authorized_key(f_.tmp / "locked", "locked-Passphrase");
  Host h = host();
  h.key = locked.string();
  auto o = login(f_, h);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, ErrorCode::Auth);
  EXPECT_THAT(o.error->message, ::testing::StartsWith("cannot load key " + locked.string() + ": "));
  EXPECT_EQ(o.error->hint, "if the key is passphrase-protected, store the passphrase with `pelk host set-password "
                           "web --passphrase`");

  ASSERT_TRUE(put_secret(f_.secrets(), host_passphrase_secret_name("web"), "locked-Passphrase"));
  o = login(f_, h);
  EXPECT_EQ(o.auth, "publickey") << describe(o);
}

TEST_F(AuthDriver, AStoredPasswordLogsInByPasswordOrKeyboardInteractive) {
  auto user = ensure_test_user();
  if (!user) GTEST_SKIP() << "needs root to create the test account";
  f_.config.use_agent = false;
  f_.config.use_default_keys = false;
  ASSERT_TRUE(put_secret(f_.secrets(), host_password_secret_name("web"), user->password));
  struct Case {
    std::vector<std::string> config;
    std::string label;
  };
  const Case cases[] = {
      {{"PasswordAuthentication yes"}, "password"},
      {{"UsePAM yes", "KbdInteractiveAuthentication yes"}, "keyboard-interactive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sshd_ = Sshd::start({.extra_config = c.config});
    Host h = host();
    h.key.reset();
    h.user = user->name;
    auto o = login(f_, h);
    EXPECT_EQ(o.auth, c.label) << describe(o) << sshd_->log();
  }

  // A wrong password: both methods are tried and the failure says so.
  ASSERT_TRUE(put_secret(f_.secrets(), host_password_secret_name("web"), "wrong-Password-1"));
  sshd_ = Sshd::start({.extra_config = {"PasswordAuthentication yes", "UsePAM yes", "KbdInteractiveAuthentication yes"}});
  Host h = host();
  h.key.reset();
  h.user = user->name;
  auto o = login(f_, h);
  ASSERT_TRUE(o.error) << describe(o);
  EXPECT_NE(o.error->message.find("(tried: password, keyboard-interactive; server allows: "), std::string::npos)
      << o.error->message;
}

}  // namespace
}  // namespace pelk::test

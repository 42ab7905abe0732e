// The local side of a login: which keyboard-interactive prompts get an answer, how a host's
// identities load (passphrases, certificates, the one key whose failure is an error), which
// files count as encrypted or as private keys, and the untried keys named in a failure's hint.
#include "engine/ssh/auth_identities.h"

#include "engine/ssh/connect_test_util.h"
#include "support/scoped_env.h"

namespace pelk::test {
namespace {

TEST(KeyboardPrompt, AnswersOnlyUserAndPasswordPrompts) {
  struct Case {
    std::string prompt;
    bool echo;
    std::optional<std::string> answer;
  };
  const std::string user = "alice", pw = "s3cret";
  const Case cases[] = {
      {"Login:", true, user},
      {"Username: ", true, user},
      {"用户名", true, user},
      {"Enter code:", true, std::nullopt},
      {"Password:", true, std::nullopt},  // an echoed prompt never gets the password
      {"Account:", true, std::nullopt},
      {"Password:", false, pw},
      {"password for alice:", false, pw},
      {"Enter passphrase for key:", false, pw},
      {"Contraseña:", false, pw},
      {"密码：", false, pw},
      {" PASSWORD : ", false, pw},
      {"", false, pw},
      {"  \t ", false, pw},
      {"Verification code:", false, std::nullopt},
      {"PIN:", false, std::nullopt},
      {"Passcode:", false, std::nullopt},
      {"Token:", false, std::nullopt},
      {"Duo two-factor login", false, std::nullopt},
      {"Password or one-time code:", false, std::nullopt},
      {"Password or token:", false, std::nullopt},
      {"OTP:", false, std::nullopt},
      {"Enter response:", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_keyboard_prompt(c.prompt, c.echo, user, pw), c.answer) << "'" << c.prompt << "' echo=" << c.echo;
  }
}

class HostIdentities : public ::testing::Test {
 protected:
  AuthContext ctx() const {
    AuthContext a;
    a.secrets = f_.secrets();
    a.data_dir = f_.data;
    a.home = f_.home;
    return a;
  }
  std::vector<std::string> labels(const Host& h) {
    auto keys = load_host_identity_keys(ctx(), h);
    EXPECT_TRUE(keys) << keys.error().message;
    std::vector<std::string> out;
    if (!keys) return out;
    for (const auto& k : *keys) out.push_back(k.label + (k.certificate ? "+cert" : ""));
    return out;
  }

  ConnectFixture f_;
};

TEST_F(HostIdentities, LoadInOrderWithTheirCertificates) {
  auto ca = generate_key(f_.tmp / "ca");
  auto managed = generate_key(f_.data.keys_dir() / "deploy", "ed25519", "managed-Passphrase");
  ASSERT_TRUE(put_secret(f_.secrets(), key_passphrase_secret_name("deploy"), "managed-Passphrase"));
  auto own = generate_key(f_.tmp / "own", "ed25519", "host-Passphrase");
  ASSERT_TRUE(put_secret(f_.secrets(), host_passphrase_secret_name("web"), "host-Passphrase"));
  auto listed = generate_key(f_.tmp / "listed");
  sign_user_key(ca, listed, "root");  // listed-cert.pub beside it
  auto cert = sign_user_key(ca, own, "root");

  Host h;
  h.alias = "web";
  h.key_name = "deploy";
  h.key = own.string();
  h.certificate = cert.string();
  h.identity_files = {(f_.tmp / "missing").string(), listed.string()};
  // The configured certificate goes with the managed key and the key file; the identity file
  // finds its own beside it.
  EXPECT_EQ(labels(h), (std::vector<std::string>{"configured+cert", "configured+cert", listed.string() + "+cert"}));

  h.key_name.reset();
  h.key.reset();
  h.certificate.reset();
  std::filesystem::remove(listed.string() + "-cert.pub");
  EXPECT_EQ(labels(h), (std::vector<std::string>{listed.string()}));
}

TEST_F(HostIdentities, OnlyTheHostsOwnKeyFailsLoudly) {
  auto locked = generate_key(f_.tmp / "locked", "ed25519", "locked-Passphrase");
  auto plain = generate_key(f_.tmp / "plain");
  Host h;
  h.alias = "web";
  h.key = locked.string();
  auto keys = load_host_identity_keys(ctx(), h);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().code, ErrorCode::Auth);
  EXPECT_EQ(keys.error().message,
            "cannot load key " + locked.string() + ": the key is encrypted and no passphrase is stored for it");
  EXPECT_EQ(keys.error().hint, "if the key is passphrase-protected, store the passphrase with `pelk host set-password "
                               "web --passphrase`");

  h.key = (f_.tmp / "absent").string();
  keys = load_host_identity_keys(ctx(), h);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "cannot load key " + h.key.value() + ": No such file or directory");

  h.key = locked.string();
  h.identity_files = {plain.string()};
  EXPECT_EQ(labels(h), (std::vector<std::string>{plain.string()}));

  // An unsaved host reads no stored passphrase.
  ASSERT_TRUE(put_secret(f_.secrets(), host_passphrase_secret_name("web"), "locked-Passphrase"));
  h.identity_files.clear();
  EXPECT_EQ(labels(h), (std::vector<std::string>{"configured"}));
  h.unsaved = true;
  keys = load_host_identity_keys(ctx(), h);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().hint);

  h.unsaved = false;
  h.key.reset();
  h.key_name = "nokey";
  keys = load_host_identity_keys(ctx(), h);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().code, ErrorCode::Auth);
  EXPECT_THAT(keys.error().message, ::testing::StartsWith("load key 'nokey': "));
}

TEST_F(HostIdentities, TellsEncryptedAndPrivateKeyFilesApart) {
  auto openssh_locked = generate_key(f_.tmp / "a", "ed25519", "pass-Phrase1");
  auto openssh_plain = generate_key(f_.tmp / "b");
  auto pem_locked = f_.tmp.write("c", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  struct Case {
    std::filesystem::path path;
    bool encrypted, private_key;
  };
  const Case cases[] = {
      {openssh_locked, true, true},  // the cipher is named only inside the Base64 header
      {openssh_plain, false, true},
      {pem_locked, true, true},
      {openssh_plain.string() + ".pub", false, false},
      {f_.tmp.write("late", std::string(70, '#') + "PRIVATE KEY"), false, false},
      {f_.tmp.write("empty", ""), false, false},
      {f_.tmp / "absent", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_encrypted_key_file(c.path), c.encrypted) << c.path;
    EXPECT_EQ(looks_like_private_key(c.path), c.private_key) << c.path;
  }
}

TEST_F(HostIdentities, ListsUntriedKeysByNameAtMostEight) {
  for (int i = 0; i < 10; ++i) generate_key(f_.home / ".ssh" / fmt::format("k{}", i));
  generate_key(f_.data.keys_dir() / "work");
  auto listed = list_untried_private_keys(f_.data, f_.home, {"publickey(~/.ssh/k3)"});
  EXPECT_EQ(listed, (std::vector<std::string>{"~/.ssh/k0", "~/.ssh/k1", "~/.ssh/k2", "~/.ssh/k4", "~/.ssh/k5",
                                              "~/.ssh/k6", "~/.ssh/k7", "~/.ssh/k8"}));
  for (int i = 0; i < 10; ++i) std::filesystem::remove(f_.home / ".ssh" / fmt::format("k{}", i));
  generate_key(f_.home / ".ssh" / "pass");
  // A file whose name is part of a tried label counts as tried; public keys are no private keys.
  EXPECT_EQ(list_untried_private_keys(f_.data, f_.home, {"password"}), (std::vector<std::string>{"key:work"}));
  EXPECT_EQ(list_untried_private_keys(f_.data, std::nullopt, {}), (std::vector<std::string>{"key:work"}));
}

TEST_F(HostIdentities, TheHostsOwnKeysAreNeverListedAsUntried) {
  generate_key(f_.home / ".ssh" / "id_web");
  generate_key(f_.home / ".ssh" / "spare");
  generate_key(f_.data.keys_dir() / "work");
  generate_key(f_.data.keys_dir() / "other");
  struct Case {
    const char* what;
    Host host;
    std::vector<std::string> untried;
  };
  Host by_path;
  by_path.key = (f_.home / ".ssh" / "id_web").string();
  Host by_tilde;
  by_tilde.identity_files = {"~/.ssh/id_web", "~/.ssh/spare"};
  Host managed;
  managed.key_name = "work";
  const Case cases[] = {
      {"key file", by_path, {"~/.ssh/spare", "key:other", "key:work"}},
      {"identity files written with ~", by_tilde, {"key:other", "key:work"}},
      {"managed key", managed, {"~/.ssh/id_web", "~/.ssh/spare", "key:other"}},
      {"nothing configured", Host{}, {"~/.ssh/id_web", "~/.ssh/spare", "key:other", "key:work"}},
  };
  for (const auto& c : cases) {
    // A refused configured key shows in the trail only as "publickey(configured)".
    auto listed = list_untried_private_keys(f_.data, f_.home, {"publickey(configured)"},
                                            configured_key_paths(f_.data, f_.home, c.host));
    EXPECT_EQ(listed, c.untried) << c.what;
  }
}

}  // namespace
}  // namespace pelk::test

// Private keys that need a passphrase nobody stored, on every road a key is read: pelk never asks
// for it (a PEM or PKCS#8 key left to the crypto library's defaults makes it prompt "Enter PEM pass
// phrase:" on the controlling terminal and wait there). At a terminal and without one the call ends
// at once with AUTH naming the key; with the passphrase stored the same keys log in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "cli/remote_pelk.h"
#include "support/openssh_word.h"
#include "support/pty_process.h"

namespace pelk::test {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// An ssh-keygen key in the given container ("PEM", "PKCS8" or "RFC4716", the OpenSSH format) under
// the passphrase "pw-Secret-1"; the public half is beside it as ".pub".
std::filesystem::path encrypted_key(const std::filesystem::path& path, const std::string& format,
                                    const std::string& type = "ecdsa") {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  auto made = run_process({"ssh-keygen", "-q", "-t", type, "-m", format, "-N", "pw-Secret-1", "-C", "enc", "-f",
                           path.string()});
  if (made.exit_code != 0) throw std::runtime_error("ssh-keygen: " + made.err);
  return path;
}

struct Outcome {
  int exit_code = -1;
  std::string shown;  // everything the call printed, on the terminal or on its two streams
};

class KeyPassphrase : public ::testing::Test {
 protected:
  explicit KeyPassphrase(const SshdOptions& options = {}) : p_("", options) {}

  std::map<std::string, std::string> env() const {
    auto env = p_.environment();
    env["PELK_SECRET_BACKEND"] = "file";
    return env;
  }
  static std::vector<std::string> unset() {
    return {"PELK_JSON", "PELK_NO_DAEMON", "PELK_HOME", "PELK_AGENT", "PELK_MASTER_KEY", "PELK_SSH_CONFIG"};
  }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out{pelk_binary(), "--home", p_.path().string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  // On a pseudo-terminal that is the call's controlling terminal, as a person's would be. A call
  // that prompts there waits for an answer that never comes: the hang limit ends it as -1.
  Outcome at_terminal(const std::vector<std::string>& args) {
    PtyProcess pty(argv(args), env(), unset());
    Outcome o;
    o.exit_code = pty.wait_exit_code();
    o.shown = pty.screen();
    return o;
  }
  // In a session of its own with its streams on pipes: no terminal anywhere.
  Outcome without_terminal(const std::vector<std::string>& args) {
    ProcessOptions options{.env = env(), .unset_env = unset(), .new_session = true};
    auto r = run_process(argv(args), options);
    return {r.exit_code, r.out + r.err};
  }

  // The same call both ways: AUTH, nothing that asks for a passphrase, and every fragment shown.
  void expect_refused_without_asking(const std::vector<std::string>& args, const std::vector<std::string>& fragments) {
    for (bool terminal : {true, false}) {
      SCOPED_TRACE(terminal ? "at a terminal" : "without a terminal");
      Outcome o = terminal ? at_terminal(args) : without_terminal(args);
      EXPECT_EQ(o.exit_code, 77) << o.shown;
      EXPECT_EQ(lowered(o.shown).find("pass phrase"), std::string::npos) << o.shown;
      EXPECT_EQ(lowered(o.shown).find("passphrase for"), std::string::npos) << o.shown;
      for (const auto& fragment : fragments) EXPECT_NE(o.shown.find(fragment), std::string::npos) << fragment << "\n" << o.shown;
    }
  }

  void add(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"host", "add"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& a : {std::string("--host"), p_.sshd().host(), std::string("--port"),
                                 std::to_string(p_.sshd().port()), std::string("--user"), p_.sshd().user()}) {
      args.push_back(a);
    }
    args.push_back("--no-test");
    auto r = p_.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void authorize(const std::filesystem::path& key) { p_.sshd().authorize(read_file(key.string() + ".pub")); }
  void store_passphrase(const std::string& alias) {
    auto r = p_.run({"host", "set-password", alias, "--passphrase", "--stdin"}, "pw-Secret-1\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  RemotePelk p_;
  TempDir keys_{"pelk-keys"};
};

// The host's own key file, in each container that has to be decrypted: refused at once, then
// logged in once its passphrase is stored.
TEST_F(KeyPassphrase, AConfiguredKeyFileNeverPrompts) {
  for (const std::string format : {"PEM", "PKCS8", "RFC4716"}) {
    SCOPED_TRACE(format);
    const std::string alias = "enc-" + lowered(format);
    auto key = encrypted_key(keys_.path() / alias, format);
    authorize(key);
    add({alias, "--key", key.string()});
    expect_refused_without_asking({"--no-daemon", "exec", alias, "--", "true"},
                                  {"cannot load key " + key.string(), "the key is encrypted",
                                   "pelk host set-password " + alias + " --passphrase"});
    store_passphrase(alias);
    Outcome o = at_terminal({"--no-daemon", "exec", alias, "--", "echo", "in-ok-42"});
    EXPECT_EQ(o.exit_code, 0) << o.shown;
    EXPECT_NE(o.shown.find("in-ok-42"), std::string::npos) << o.shown;
  }
}

// `~/.ssh/id_rsa` in PEM form, the default key file a host without a key of its own falls back to.
TEST_F(KeyPassphrase, ADefaultKeyFileIsSkippedWithANote) {
  auto home = p_.environment().at("HOME");
  encrypted_key(std::filesystem::path(home) / ".ssh" / "id_rsa", "PEM", "rsa");
  add({"bare"});
  expect_refused_without_asking({"--no-daemon", "exec", "bare", "--", "true"},
                                {"skipped ~/.ssh/id_rsa (passphrase-protected", "--passphrase"});
}

// `host add` logs in once to test the new host: the same refusal, after the host was saved.
TEST_F(KeyPassphrase, HostAddsConnectionTestNeverPrompts) {
  auto key = encrypted_key(keys_.path() / "added", "PEM");
  for (bool terminal : {true, false}) {
    const std::string alias = terminal ? "new-tty" : "new-pipe";
    std::vector<std::string> args{"--no-daemon", "host", "add", alias, "--host", p_.sshd().host(), "--port",
                                  std::to_string(p_.sshd().port()), "--user", p_.sshd().user(), "--key", key.string()};
    Outcome o = terminal ? at_terminal(args) : without_terminal(args);
    EXPECT_EQ(o.exit_code, 77) << o.shown;
    EXPECT_EQ(lowered(o.shown).find("pass phrase"), std::string::npos) << o.shown;
    EXPECT_NE(o.shown.find("cannot load key " + key.string()), std::string::npos) << o.shown;
  }
}

// A jump host's key is read by the same login: the hop's refusal ends the call.
TEST_F(KeyPassphrase, AJumpHostsKeyNeverPrompts) {
  auto key = encrypted_key(keys_.path() / "hop", "PKCS8");
  add({"hop", "--key", key.string()});
  add({"inner", "--key", p_.sshd().user_key().string(), "--jump", "hop"});
  expect_refused_without_asking({"--no-daemon", "exec", "inner", "--", "true"},
                                {"cannot load key " + key.string(), "pelk host set-password hop --passphrase"});
}

// A managed key whose file needs a passphrase that is not stored: `key show` reads only its public
// half, `key deploy` fails its test login without asking.
TEST_F(KeyPassphrase, AManagedKeyNeverPrompts) {
  auto key = encrypted_key(p_.path() / "keys" / "legacy", "PEM");
  Outcome shown = at_terminal({"key", "show", "legacy"});
  EXPECT_EQ(shown.exit_code, 0) << shown.shown;
  EXPECT_EQ(lowered(shown.shown).find("pass phrase"), std::string::npos) << shown.shown;
  expect_refused_without_asking({"--no-daemon", "key", "deploy", "web", "legacy"},
                                {"key 'legacy'", "the key is encrypted and no passphrase is stored for it"});
}

// A certificate beside an encrypted PEM key: with the passphrase stored the key opens without a
// prompt and the certificate logs in.
class CertifiedKeyPassphrase : public KeyPassphrase {
 protected:
  CertifiedKeyPassphrase() : KeyPassphrase(options()) {}
  static SshdOptions options() {
    ca_dir_ = std::make_unique<TempDir>("pelk-ca");
    ca_ = generate_key(ca_dir_->path() / "ca");
    return SshdOptions{.extra_config = {"TrustedUserCAKeys " + openssh_word(ca_.string() + ".pub")}};
  }
  static inline std::unique_ptr<TempDir> ca_dir_;
  static inline std::filesystem::path ca_;
};

TEST_F(CertifiedKeyPassphrase, TheCertificateOfAnEncryptedKeyLogsIn) {
  auto key = encrypted_key(keys_.path() / "certified", "PEM");  // not authorized: only its certificate works
  auto signed_by_ca = run_process({"ssh-keygen", "-q", "-s", ca_.string(), "-I", "test", "-n", p_.sshd().user(),
                                   key.string() + ".pub"});
  ASSERT_EQ(signed_by_ca.exit_code, 0) << signed_by_ca.err;
  add({"cert", "--key", key.string()});
  expect_refused_without_asking({"--no-daemon", "exec", "cert", "--", "true"},
                                {"cannot load key " + key.string(), "pelk host set-password cert --passphrase"});
  store_passphrase("cert");
  Outcome o = at_terminal({"--no-daemon", "--json", "host", "test", "cert"});
  EXPECT_EQ(o.exit_code, 0) << o.shown;
  EXPECT_NE(o.shown.find("publickey-cert(configured)"), std::string::npos) << o.shown;
  EXPECT_EQ(lowered(o.shown).find("pass phrase"), std::string::npos) << o.shown;
}

}  // namespace
}  // namespace pelk::test

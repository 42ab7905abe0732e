// The host-key check under tofu and strict: new, known, changed and revoked keys, keys of
// another type, aliases and ports, a file we cannot write, capture-only mode, and host
// certificates, with fingerprints compared to ssh-keygen's.
#include "engine/ssh/host_key_verify.h"

#include <libssh/libssh.h>

#include "engine/ssh/host_key_test_keys.h"
#include "engine/ssh/ssh_error.h"
#include "support/file_size_limit.h"
#include "support/scoped_env.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using Kind = HostKeyOutcome::Kind;

// Holds two ed25519 keys and one ecdsa key, so that a test can present a known key, a different
// key of the same type, or a key of another type. The host and config start from their defaults
// and are adjusted by the tests.
class HostKeyVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    ed_ = test::ssh_keygen_key(tmp_, "ed", "ed25519");
    ed2_ = test::ssh_keygen_key(tmp_, "ed2", "ed25519");
    ec_ = test::ssh_keygen_key(tmp_, "ec", "ecdsa");
    host_.alias = "web";
    host_.host = "10.1.2.3";
    host_.user = "deploy";
  }

  // The file new keys are saved to. SetUp does not create its folder, so the first save has to.
  fs::path own() const { return tmp_ / "data" / "known_hosts"; }
  // Not passed to check(); it is found through HOME, which home_ points at the temporary folder.
  // Without that the developer's own known_hosts would decide the results.
  fs::path system() const { return tmp_ / ".ssh" / "known_hosts"; }
  // Built anew from host_ and config_ at each call, so changes made before the call count.
  HostKeyCheck check() const { return build_host_key_check(host_, config_, own()); }
  static std::string line(const std::string& name, const PublicKeyLine& key) {
    return name + " " + test::key_words(key) + "\n";
  }

  test::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this one needs the
  // folder's path.
  test::ScopedEnv home_{"HOME", tmp_.path().string()};
  PublicKeyLine ed_, ed2_, ec_;
  Host host_;
  Config config_;
};

TEST_F(HostKeyVerify, BuildsTheCheckFromHostAndConfig) {
  struct Case {
    std::optional<std::string> host_policy;
    std::string config_policy;
    bool strict;
  };
  // The host's policy wins over the config's when set: "tofu" on the host with "strict" in the
  // config is not strict. Only the exact word "strict" turns strict checking on, so "STRICT" and
  // "strict " with a trailing space do not.
  const Case cases[] = {
      {std::nullopt, "tofu", false},  {std::nullopt, "strict", true}, {"strict", "tofu", true},
      {"tofu", "strict", false},      {"STRICT", "tofu", false},      {std::nullopt, "strict ", false},
  };
  for (const auto& c : cases) {
    host_.host_key_policy = c.host_policy;
    config_.host_key_policy = c.config_policy;
    EXPECT_EQ(check().strict, c.strict) << c.host_policy.value_or("-") << "/" << c.config_policy;
  }
  // The alias takes the place of the address as the name to look up, while the port is carried
  // separately.
  host_.host_key_alias = "web-alias";
  host_.port = 2222;
  host_.known_hosts_files = {"/etc/pelk_hosts"};
  config_.use_system_known_hosts = false;
  auto built = check();
  EXPECT_EQ(built.host, "web-alias");
  EXPECT_EQ(built.port, 2222);
  EXPECT_EQ(built.files.own, own());
  EXPECT_EQ(built.files.extra, std::vector<fs::path>{"/etc/pelk_hosts"});
  EXPECT_FALSE(built.capture_only);
}

TEST_F(HostKeyVerify, DecidesEveryCaseUnderBothPolicies) {
  // `kind` is empty where the key was already on record, since such a check has nothing to report.
  // `file` and `line` name the entry that caused a refusal and stay empty and 0 where no entry
  // did.
  struct Case {
    std::string what;
    bool strict;
    std::string own_before, system_before;
    PublicKeyLine presented;
    bool accepted;
    std::optional<Kind> kind;
    std::string file;
    std::uint64_t line;
    std::optional<std::string> own_after;  // none: the file must not exist
  };
  const auto h = [&](const PublicKeyLine& k) { return line("10.1.2.3", k); };
  // The pattern * covers any host. The rows put this line in the system file, one of them with the
  // same key recorded as good in the own file: the revocation must win across files.
  const auto revoked = "@revoked * " + test::key_words(ed_) + "\n";
  const Case cases[] = {
      {"tofu, new key", false, "", "", ed_, true, Kind::TrustedOnFirstUse, "", 0, h(ed_)},
      {"strict, new key", true, "", "", ed_, false, Kind::UnknownStrict, "", 0, std::nullopt},
      {"tofu, known key", false, h(ed_), "", ed_, true, std::nullopt, "", 0, h(ed_)},
      {"strict, known key in the system file", true, "", h(ed_), ed_, true, std::nullopt, "", 0, std::nullopt},
      {"tofu, changed key", false, "# pinned\n" + h(ed2_), "", ed_, false, Kind::Changed, own().string(), 2,
       "# pinned\n" + h(ed2_)},
      {"strict, changed key", true, h(ed2_), "", ed_, false, Kind::Changed, own().string(), 1, h(ed2_)},
      {"tofu, revoked key", false, h(ed_), revoked, ed_, false, Kind::Revoked, system().string(), 1, h(ed_)},
      {"strict, revoked key", true, "", revoked, ed_, false, Kind::Revoked, system().string(), 1, std::nullopt},
      {"tofu, key of another type", false, h(ed_), "", ec_, true, Kind::TrustedOnFirstUse, "", 0, h(ed_) + h(ec_)},
      {"strict, key of another type", true, h(ed_), "", ec_, false, Kind::UnknownStrict, "", 0, h(ed_)},
  };
  for (const auto& c : cases) {
    // Both folders go before each row, so no entry carries over and a row can check that the own
    // file was not created.
    fs::remove_all(tmp_ / "data");
    fs::remove_all(tmp_ / ".ssh");
    if (!c.own_before.empty()) tmp_.write("data/known_hosts", c.own_before);
    if (!c.system_before.empty()) tmp_.write(".ssh/known_hosts", c.system_before);
    auto built = check();
    // Set directly on the built check, as the mapping from policy words has its own test.
    built.strict = c.strict;
    auto verdict = verify_server_host_key(built, c.presented);
    EXPECT_EQ(verdict.accepted, c.accepted) << c.what;
    // ASSERT, because the lines below dereference the outcome.
    ASSERT_EQ(verdict.outcome.has_value(), c.kind.has_value()) << c.what;
    if (c.kind) {
      EXPECT_EQ(verdict.outcome->kind, *c.kind) << c.what;
      EXPECT_EQ(verdict.outcome->fingerprint, sha256_fingerprint(c.presented.blob)) << c.what;
      EXPECT_EQ(verdict.outcome->file, c.file) << c.what;
      EXPECT_EQ(verdict.outcome->line, c.line) << c.what;
    }
    // Only a key trusted on first use may change this file, and only by an appended line. Refusals
    // and known keys must leave it byte for byte the same, or absent.
    if (c.own_after) EXPECT_EQ(test::read_file(own()), *c.own_after) << c.what;
    else EXPECT_FALSE(fs::exists(own())) << c.what;
  }
}

TEST_F(HostKeyVerify, SavesAndFindsUnderTheAliasAndPort) {
  host_.host_key_alias = "web-alias";
  host_.port = 2222;
  // Decoys: a different key of the same type under the bare alias and under the bare address. If
  // the lookup ignored the port or the alias, one of them would match and the verdict would be
  // Changed instead of first use.
  tmp_.write("data/known_hosts", line("web-alias", ed2_) + line("10.1.2.3", ed2_));
  auto first = verify_server_host_key(check(), ed_);
  ASSERT_TRUE(first.accepted);
  ASSERT_TRUE(first.outcome);
  EXPECT_EQ(first.outcome->kind, Kind::TrustedOnFirstUse);
  EXPECT_TRUE(test::read_file(own()).ends_with(line("[web-alias]:2222", ed_)));
  // The saved "[web-alias]:2222" entry is found again, so the key is accepted with no outcome to
  // report.
  auto again = verify_server_host_key(check(), ed_);
  EXPECT_TRUE(again.accepted);
  EXPECT_FALSE(again.outcome);
}

// A first-seen key that cannot be recorded is accepted for its connection only: each later check
// finds it unknown again, accepts it again and says again that it was not saved.
TEST_F(HostKeyVerify, AcceptsANewKeyItCannotSaveForEachConnectionAlone) {
  tmp_.write("data/known_hosts", "");
  // Parked under a name the check does not read; the rename further down turns it into the system
  // file.
  tmp_.write(".ssh/other", line("10.1.2.3", ed_));
  {
    // With the size limit at 0 the file can be opened but not grown, as on a full disk. The inner
    // block ends the limit before the rest of the test runs.
    test::FileSizeLimit full_disk(0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto verdict = verify_server_host_key(check(), ed_);
      EXPECT_TRUE(verdict.accepted);
      ASSERT_TRUE(verdict.outcome);
      EXPECT_EQ(verdict.outcome->kind, Kind::TrustedOnFirstUse);
      EXPECT_FALSE(verdict.outcome->saved);
      EXPECT_EQ(verdict.outcome->fingerprint, sha256_fingerprint(ed_.blob));
      // An unsaved key still counts as accepted, so no refusal error may be made from this
      // outcome.
      EXPECT_FALSE(host_key_refusal_error(*verdict.outcome, host_));
    }
  }
  EXPECT_EQ(test::read_file(own()), "");
  // Strict checking still refuses it, and a key on record elsewhere needs no write.
  auto strict = check();
  strict.strict = true;
  EXPECT_FALSE(verify_server_host_key(strict, ed_).accepted);
  fs::rename(tmp_ / ".ssh" / "other", system());
  auto recorded = verify_server_host_key(check(), ed_);
  EXPECT_TRUE(recorded.accepted);
  EXPECT_FALSE(recorded.outcome);
}

TEST_F(HostKeyVerify, RefusesEvenARecordedKeyWhileAFileCannotBeRead) {
  fs::create_directories(own());  // a folder where the file belongs: it exists and cannot be read
  // The system file alone would be enough to accept this key. The check refuses all the same,
  // because the unreadable file could hold a revocation or a different key.
  tmp_.write(".ssh/known_hosts", line("10.1.2.3", ed_));
  auto verdict = verify_server_host_key(check(), ed_);
  EXPECT_FALSE(verdict.accepted);
  ASSERT_TRUE(verdict.outcome);
  EXPECT_EQ(verdict.outcome->kind, Kind::Unreadable);
  EXPECT_EQ(verdict.outcome->file, own().string());
  auto error = host_key_refusal_error(*verdict.outcome, host_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::HostKeyMismatch);
  EXPECT_NE(error->message.find("cannot be read"), std::string::npos) << error->message;
  EXPECT_NE(error->hint.value_or("").find(own().string()), std::string::npos);
}

TEST_F(HostKeyVerify, CaptureOnlyRefusesWithoutTouchingFiles) {
  tmp_.write(".ssh/known_hosts", line("10.1.2.3", ed_));
  auto built = check();
  built.strict = true;
  // The key is on record, so a normal strict check would accept it. Capture-only must refuse
  // regardless, and gives no outcome because nothing was judged.
  built.capture_only = true;
  auto verdict = verify_server_host_key(built, ed_);
  EXPECT_FALSE(verdict.accepted);
  EXPECT_FALSE(verdict.outcome);
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

TEST_F(HostKeyVerify, PresentedKeysFingerprintAsSshKeygenDoes) {
  test::ssh_keygen_key(tmp_, "rsa", "rsa", 1024);
  for (std::string name : {"ed", "ec", "rsa"}) {
    // As libssh hands the key over after key exchange.
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_import_pubkey_file((tmp_ / (name + ".pub")).c_str(), &key), SSH_OK);
    auto presented = presented_host_key(key);
    // Freed before `presented` is used, so presented_host_key has to return its own copy of the
    // key data.
    ssh_key_free(key);
    ASSERT_TRUE(presented) << presented.error().message;
    auto from_line = parse_public_key_line(test::read_file(tmp_ / (name + ".pub")));
    ASSERT_TRUE(from_line);
    EXPECT_TRUE(same_public_key(*presented, *from_line)) << name;
    auto verdict = verify_server_host_key(check(), *presented);
    // A key already on record would give no outcome. The three keys differ in type, so one saved
    // in an earlier round does not make the next one known.
    ASSERT_TRUE(verdict.outcome) << name;
    EXPECT_EQ(verdict.outcome->fingerprint, test::ssh_keygen_fingerprint(tmp_ / (name + ".pub"))) << name;
  }
  // Data that does not parse as the named key type is a Connect error, raised before any trust
  // decision.
  auto bad = presented_host_key("ssh-ed25519", "AAAA");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Connect);
}

TEST_F(HostKeyVerify, AHostCertificateStandsForTheKeyItCertifies) {
  test::ssh_keygen_key(tmp_, "ca", "ed25519");
  test::ssh_keygen_key(tmp_, "rsa", "rsa", 1024);
  for (std::string name : {"ed", "ec", "rsa"}) {
    // -s signs with the "ca" key, -h makes it a host certificate and -n limits it to the address.
    // ssh-keygen writes the result next to the key as name-cert.pub.
    auto signed_key = test::run_process({"ssh-keygen", "-q", "-s", (tmp_ / "ca").string(), "-I", "host", "-h", "-n",
                                         "10.1.2.3", (tmp_ / (name + ".pub")).string()});
    ASSERT_EQ(signed_key.exit_code, 0) << signed_key.err;
    const auto cert_text = test::read_file(tmp_ / (name + "-cert.pub"));
    // Splits "type base64 comment" at its spaces. For "ab cd ef" the spaces are at 2 and 5, so the
    // second word starts at 3 and has 5 - 2 - 1 = 2 characters.
    auto space = cert_text.find(' ');
    auto presented =
        presented_host_key(cert_text.substr(0, space), cert_text.substr(space + 1, cert_text.find(' ', space + 1) - space - 1));
    ASSERT_TRUE(presented) << name << ": " << presented.error().message;
    auto plain = parse_public_key_line(test::read_file(tmp_ / (name + ".pub")));
    ASSERT_TRUE(plain);
    // The result must equal the plain .pub key, with neither the certificate's algorithm name nor
    // its blob left over.
    EXPECT_EQ(presented->algorithm, plain->algorithm);
    EXPECT_EQ(presented->blob, plain->blob);
    EXPECT_EQ(presented->comment, "");
  }
  fs::remove_all(tmp_ / "data");
  const auto cert_text = test::read_file(tmp_ / "ed-cert.pub");
  auto space = cert_text.find(' ');
  auto presented = presented_host_key("ssh-ed25519-cert-v01@openssh.com",
                                      cert_text.substr(space + 1, cert_text.find(' ', space + 1) - space - 1));
  ASSERT_TRUE(presented);
  auto verdict = verify_server_host_key(check(), *presented);
  ASSERT_TRUE(verdict.accepted);
  EXPECT_EQ(verdict.outcome->fingerprint, test::ssh_keygen_fingerprint(tmp_ / "ed.pub"));
  // The plain key is recorded, not the certificate, so a later connection that presents the bare
  // key or another certificate for it matches this entry.
  EXPECT_EQ(test::read_file(own()), line("10.1.2.3", ed_));
}

}  // namespace
}  // namespace pelk

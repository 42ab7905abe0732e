// SSH error classification: libssh's texts, TCP failures by kind, and handshake failures with
// and without a refused host key; the texts libssh really gives are taken from a real sshd.
#include "engine/ssh/ssh_error.h"

#include <libssh/libssh.h>
#include <netdb.h>

#include "engine/ssh/host_key_test_keys.h"
#include "support/scoped_env.h"
#include "support/sshd.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

Host web_host() {
  Host host;
  host.alias = "web";
  host.host = "10.1.2.3";
  host.port = 2222;
  host.user = "deploy";
  host.host_key_alias = "web-alias";
  return host;
}

const std::string kNeverBypass =
    "never bypass; ask the user to verify the presented fingerprint with the server's owner, then `pelk host trust "
    "web --fingerprint FP` (the user confirms in a dialog)";
const std::string kLegacyHint =
    "the server offers only algorithms that are off by default (old device?); allow them with `pelk host edit web "
    "--legacy-algos`";
const std::string kDefaultHint = "check host/port with `pelk host show <alias>`; the host may be down or unreachable";
const std::string kClosedHint =
    "usually no common kex/cipher/host-key algorithm, or an IDS cutting the session; compare with `ssh -v`";

TEST(SshError, LibsshTextsByKind) {
  struct Case {
    std::string text;
    Error error;
  };
  const Case cases[] = {
      {"Socket error: disconnected",
       {ErrorCode::Connect, "ssh: the server closed the connection during the SSH handshake", kClosedHint}},
      {"Socket error: Connection reset by peer",
       {ErrorCode::Connect, "ssh: the server closed the connection during the SSH handshake", kClosedHint}},
      {"Received SSH_MSG_DISCONNECT: 2:Too many authentication failures",
       {ErrorCode::Connect, "ssh: Received SSH_MSG_DISCONNECT: 2:Too many authentication failures", std::nullopt}},
      {"Timeout connecting to 10.1.2.3", {ErrorCode::Timeout, "ssh: Timeout connecting to 10.1.2.3", std::nullopt}},
      {"keepalive timed out", {ErrorCode::Timeout, "ssh: keepalive timed out", std::nullopt}},
      {"kex error : no match for method kex algos: server [a], client [b]",
       {ErrorCode::Connect, "ssh: kex error : no match for method kex algos: server [a], client [b]", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(error_from_ssh(c.text), c.error) << c.text;
}

TEST(SshError, TcpFailuresByKind) {
  const auto host = web_host();
  struct Case {
    std::error_code code;
    std::string hint;
  };
  const Case cases[] = {
      {std::make_error_code(std::errc::connection_refused),
       "nothing listens on that port: check the port and that sshd is running"},
      {std::make_error_code(std::errc::timed_out), "host unreachable (firewall / wrong address / needs a jump host)"},
      {std::make_error_code(std::errc::host_unreachable), "check the address, DNS and network path"},
      {std::make_error_code(std::errc::network_unreachable), "check the address, DNS and network path"},
      {std::error_code(EAI_NONAME, std::generic_category()), "check the address, DNS and network path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_tcp_error(c.code, host),
              (Error{ErrorCode::Connect, "tcp connect to 10.1.2.3:2222: " + c.code.message(), c.hint}));
  }
  EXPECT_EQ(classify_tcp_error(TcpErrorKind::Other, "could not resolve to any address", host).message,
            "tcp connect to 10.1.2.3:2222: could not resolve to any address");
}

TEST(SshError, HandshakeFailuresWithTheHostKeyOutcome) {
  const auto host = web_host();
  using Kind = HostKeyOutcome::Kind;
  const std::string fp = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  const Error unknown_key{ErrorCode::Connect, "ssh: Unknown server host key", std::nullopt};
  struct Case {
    std::string what;
    std::optional<HostKeyOutcome> outcome;
    Error incoming;
    Error expected;
  };
  const Case cases[] = {
      {"changed key",
       HostKeyOutcome{Kind::Changed, fp, "/data/known_hosts", 7, ""},
       unknown_key,
       {ErrorCode::HostKeyMismatch,
        "HOST KEY CHANGED for 10.1.2.3:2222 \u2014 presented key " + fp +
            " does not match /data/known_hosts:7. This may indicate a man-in-the-middle attack or a reinstalled "
            "server.",
        kNeverBypass}},
      {"unknown under strict",
       HostKeyOutcome{Kind::UnknownStrict, fp, "", 0, ""},
       unknown_key,
       {ErrorCode::HostKeyMismatch, "unknown host key " + fp + " for 10.1.2.3:2222 (host_key_policy=strict)",
        kNeverBypass}},
      {"revoked",
       HostKeyOutcome{Kind::Revoked, fp, "/home/u/.ssh/known_hosts", 3, ""},
       unknown_key,
       {ErrorCode::HostKeyMismatch, "host key " + fp + " of 10.1.2.3:2222 is REVOKED (/home/u/.ssh/known_hosts:3)",
        "the key was explicitly revoked; do not connect, tell the user"}},
      {"accepted first use, not saved, then closed",
       HostKeyOutcome{Kind::TrustedOnFirstUse, fp, "", 0, "", false},
       {ErrorCode::Connect, "ssh: the server closed the connection during the SSH handshake", kClosedHint},
       {ErrorCode::Connect,
        "connect to deploy@10.1.2.3:2222: ssh: the server closed the connection during the SSH handshake",
        kClosedHint}},
      {"accepted first use, then closed",
       HostKeyOutcome{Kind::TrustedOnFirstUse, fp, "", 0, ""},
       {ErrorCode::Connect, "ssh: the server closed the connection during the SSH handshake", kClosedHint},
       {ErrorCode::Connect,
        "connect to deploy@10.1.2.3:2222: ssh: the server closed the connection during the SSH handshake",
        kClosedHint}},
      {"no common cipher, any case",
       std::nullopt,
       {ErrorCode::Connect, "ssh: No Common cipher", "some hint"},
       {ErrorCode::Connect, "connect to deploy@10.1.2.3:2222: ssh: No Common cipher", kLegacyHint}},
      {"libssh's words for no common algorithm",
       std::nullopt,
       {ErrorCode::Connect, "ssh: kex error : no match for method kex algos: server [x], client [y]", std::nullopt},
       {ErrorCode::Connect,
        "connect to deploy@10.1.2.3:2222: ssh: kex error : no match for method kex algos: server [x], client [y]",
        kLegacyHint}},
      {"no hint yet",
       std::nullopt,
       {ErrorCode::Connect, "ssh: Socket error: Broken pipe", std::nullopt},
       {ErrorCode::Connect, "connect to deploy@10.1.2.3:2222: ssh: Socket error: Broken pipe", kDefaultHint}},
      {"code and hint kept",
       std::nullopt,
       {ErrorCode::Timeout, "ssh: Timeout", "wait"},
       {ErrorCode::Timeout, "connect to deploy@10.1.2.3:2222: ssh: Timeout", "wait"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_connect_failure(c.incoming, host, c.outcome), c.expected) << c.what;
  EXPECT_FALSE(host_key_refusal_error(HostKeyOutcome{Kind::TrustedOnFirstUse, fp, "", 0, ""}, host));
}

// A blocking libssh handshake, as far as the host key, with the given key exchanges.
struct Handshake {
  ssh_session session = ssh_new();
  int rc = SSH_ERROR;
  Handshake(const test::Sshd& sshd, const std::string& kex) {
    int no = 0;
    int port = sshd.port();
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_HOST, sshd.host().c_str());
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (!kex.empty()) ssh_options_set(session, SSH_OPTIONS_KEY_EXCHANGE, kex.c_str());
    rc = ssh_connect(session);
  }
  ~Handshake() {
    ssh_disconnect(session);
    ssh_free(session);
  }
};

TEST(SshError, RealSshdWithoutCommonKeyExchangeGetsTheLegacyHint) {
  auto sshd = test::Sshd::start();
  Handshake handshake(*sshd, "diffie-hellman-group1-sha1");
  ASSERT_NE(handshake.rc, SSH_OK);
  auto host = web_host();
  auto classified =
      classify_connect_failure(error_from_ssh(ssh_get_error(handshake.session)), host, std::nullopt);
  EXPECT_EQ(classified.code, ErrorCode::Connect);
  EXPECT_EQ(classified.hint, kLegacyHint) << classified.message;
}

// The key libssh hands over after key exchange, checked against known_hosts files, and the
// error a changed key turns into.
TEST(SshError, RealServerKeyThroughTheCheck) {
  auto sshd = test::Sshd::start();
  Handshake handshake(*sshd, "");
  ASSERT_EQ(handshake.rc, SSH_OK) << ssh_get_error(handshake.session);
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_get_server_publickey(handshake.session, &key), SSH_OK);
  auto presented = presented_host_key(key);
  ssh_key_free(key);
  ASSERT_TRUE(presented) << presented.error().message;

  test::TempDir tmp;
  test::ScopedEnv home("HOME", tmp.path().string());
  Host host;
  host.alias = "fixture";
  host.host = sshd->host();
  host.port = static_cast<std::uint16_t>(sshd->port());
  host.user = sshd->user();
  Config config;
  auto check = build_host_key_check(host, config, tmp / "known_hosts");

  tmp.write(".ssh/known_hosts", sshd->known_hosts_line() + "\n");
  auto known = verify_server_host_key(check, *presented);
  EXPECT_TRUE(known.accepted);
  EXPECT_FALSE(known.outcome);

  auto other = test::ssh_keygen_key(tmp, "other", "ed25519");
  tmp.write("known_hosts", fmt::format("[{}]:{} {}\n", sshd->host(), sshd->port(), test::key_words(other)));
  auto changed = verify_server_host_key(check, *presented);
  ASSERT_FALSE(changed.accepted);
  ASSERT_TRUE(changed.outcome);
  EXPECT_EQ(changed.outcome->fingerprint, test::ssh_keygen_fingerprint(fs::path(sshd->host_key().string() + ".pub")));
  auto error = classify_connect_failure(error_from_ssh("Unknown server host key"), host, changed.outcome);
  EXPECT_EQ(error.code, ErrorCode::HostKeyMismatch);
  EXPECT_EQ(error.message, fmt::format("HOST KEY CHANGED for {}:{} \u2014 presented key {} does not match {}:1. This "
                                       "may indicate a man-in-the-middle attack or a reinstalled server.",
                                       sshd->host(), sshd->port(), changed.outcome->fingerprint,
                                       (tmp / "known_hosts").string()));
}

}  // namespace
}  // namespace pelk

// The host rows of the dispatch against a real server: the host test with its facts and key note,
// trust and disconnect, and the pooled connections daemon_status lists.
#include "engine/host/host_requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/result_codec.h"
#include "engine/server_engine.h"
#include "engine/host/host_test_run.h"
#include "engine/host/key_deploy.h"
#include "engine/ssh/pool.h"
#include "store/host_selector.h"
#include "store/host_store.h"
#include "support/async_run.h"
#include "support/scoped_env.h"
#include "support/sshd.h"

namespace pelk {
namespace {

TEST(KeyDeployLogin, OnlyTheConfiguredKeyPasses) {
  struct Case {
    const char* auth;
    bool passes;
  };
  const Case cases[] = {{"publickey", true}, {"agent", false}, {"password", false}, {"keyboard-interactive", false},
                        {"Publickey", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto judged = judge_key_login("k1", c.auth);
    EXPECT_EQ(judged.has_value(), c.passes);
    if (judged) continue;
    EXPECT_EQ(judged.error().code, ErrorCode::Auth);
    EXPECT_EQ(judged.error().message,
              fmt::format("key 'k1' was installed but the server did not accept it (auth used: {})", c.auth));
    EXPECT_FALSE(judged.error().hint);
  }
}

TEST(HostFacts, ReadByPositionWithTaggedLinesAside) {
  EXPECT_EQ(kFactsScript.size(), 281u);
  struct Case {
    const char* output;
    Facts facts;
  };
  const Case cases[] = {
      {"Linux\n6.1.0\nx86_64\nweb1\nDebian GNU/Linux 12\nCHARMAP=UTF-8\nUTF8LOC=C.utf8\n",
       Facts{.os = "linux", .os_pretty = "Debian GNU/Linux 12", .kernel = "6.1.0", .arch = "x86_64",
             .hostname = "web1", .charmap = "UTF-8", .utf8_locale = "C.utf8"}},
      // No os-release, no sw_vers: four positional lines.
      {"FreeBSD\n14.0\namd64\nbsd\nCHARMAP=US-ASCII\nUTF8LOC=\n",
       Facts{.os = "freebsd", .kernel = "14.0", .arch = "amd64", .hostname = "bsd", .charmap = "US-ASCII"}},
      // No hostname command: the pretty name lands in `hostname`; only A-Z are lowered.
      {"ÄIX-Über\n7\nppc\nPretty OS\nCHARMAP=  ISO-8859-1 \r\n",
       Facts{.os = "Äix-Über", .kernel = "7", .arch = "ppc", .hostname = "Pretty OS", .charmap = "ISO-8859-1"}},
      // Positional lines are kept as they are; an empty line is an empty value.
      {"Linux\n\n x \nh\nP\nextra\n", Facts{.os = "linux", .os_pretty = "P", .kernel = "", .arch = " x ", .hostname = "h"}},
      {"", Facts{}},
      // A hostile server's clipboard write, title, screen clear, bell and overwrites never reach
      // hosts.toml (and so no later listing).
      {"Linux\x1B]52;c;ZWNobyBwd25lZA==\x07\x1B]0;owned\x07\x1B[2J\n6.1\x07\nx86\b\b\b" "arm\nweb\rbad\n"
       "Debian\x1B[31m 12\n",
       Facts{.os = "linux", .os_pretty = "Debian 12", .kernel = "6.1", .arch = "arm", .hostname = "bad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_host_facts(c.output), c.facts);
  }
}

using HostRequests = test::ServerEngineTest;

TEST_F(HostRequests, TestStoresFactsAndReportsANewKeyOnce) {
  ASSERT_TRUE(test::save_server_hosts(home_.dir, *sshd_, {"never-connected"}));
  auto answers = handle_all({
      req::HostTest{"web"},
      req::DaemonStatus{},
      req::HostTest{"web"},
      ExecParams{.host = "web", .command = "true"},
      req::HostDisconnect{"web"},
      req::DaemonStatus{},
      req::HostDisconnect{"never-connected"},
      req::HostTest{"nosuch"},
      req::HostDisconnect{"nosuch"},
  });
  for (std::size_t i = 0; i + 2 < answers.size(); ++i) ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message;

  auto first = decode_result<HostTestResult>(*answers[0]);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->host, "web");
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->auth, "publickey");
  ASSERT_TRUE(first->host_key);
  EXPECT_TRUE(first->host_key->starts_with("new host key trusted on first use: SHA256:")) << *first->host_key;
  EXPECT_EQ(first->facts.os, "linux");
  EXPECT_TRUE(first->facts.kernel && first->facts.arch && first->facts.hostname);
  EXPECT_EQ(first->facts.last_addr, fmt::format("{}:{}", sshd_->host(), sshd_->port()));
  EXPECT_TRUE(first->facts.last_ok);
  EXPECT_TRUE(first->facts.charmap);

  // The facts are kept in the saved host.
  Host web = *find_host(open_host_store(home_.dir), "web");
  ASSERT_TRUE(web.facts);
  EXPECT_EQ(web.facts->os, "linux");
  EXPECT_EQ(web.facts->last_addr, first->facts.last_addr);

  ASSERT_EQ((*answers[1])["connections"].size(), 1u);
  EXPECT_EQ((*answers[1])["connections"][0]["alias"], "web");
  EXPECT_EQ((*answers[1])["connections"][0]["auth"], "publickey");

  // The key is on record now: no note, and the exec on that connection repeats none.
  auto second = decode_result<HostTestResult>(*answers[2]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->host_key, std::nullopt);
  auto exec = decode_result_list<ExecResult>(*answers[3]);
  ASSERT_TRUE(exec);
  EXPECT_EQ((*exec)[0].host_key, std::nullopt);

  EXPECT_EQ(json_to_compact_text(*answers[4]), R"({"host":"web","disconnected":true})");
  EXPECT_TRUE((*answers[5])["connections"].empty());
  EXPECT_EQ(json_to_compact_text(*answers[6]), R"({"host":"never-connected","disconnected":true})");
  ASSERT_FALSE(answers[7]);
  EXPECT_EQ(answers[7].error().code, ErrorCode::NotFound);
  // A name that names no host is refused, as every other method refuses it.
  ASSERT_FALSE(answers[8]);
  EXPECT_EQ(answers[8].error(), answers[7].error());

  // Each test made a new connection; the disconnect dropped the pooled one.
  int connects = 0, requested_drops = 0;
  for (const auto& e : home_.events("connect")) connects += e["ok"] == true;
  for (const auto& e : home_.events("conn_drop")) requested_drops += e["reason"] == "requested";
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(requested_drops, 2);
  auto audit = home_.audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0]["action"], "host_test");
  EXPECT_EQ(audit[0]["host"], "web");
}

TEST_F(HostRequests, TrustShowsTheKeyAndRecordsOnlyTheConfirmedOne) {
  // A recorded key that is not the server's: connections are refused until the user trusts the new one.
  test::TempDir keys;
  std::string other = test::read_file(test::generate_key(keys.path() / "other").string() + ".pub");
  other = other.substr(0, other.rfind(' '));  // "ssh-ed25519 AAAA..."
  const std::string stale = fmt::format("[{}]:{} {}\n", sshd_->host(), sshd_->port(), other);
  home_.home.write("known_hosts", stale);
  auto answers = handle_all({
      ExecParams{.host = "web", .command = "true"},
      req::HostTrust{"web", std::nullopt},
      req::HostTrust{"web", "SHA256:notTheKey"},
  });
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error().code, ErrorCode::HostKeyMismatch);
  ASSERT_TRUE(answers[1]) << answers[1].error().message;
  const JsonValue& shown = *answers[1];
  EXPECT_EQ(shown["host"], "web");
  EXPECT_EQ(shown["algorithm"], "ssh-ed25519");
  EXPECT_EQ(shown["trusted"], false);
  EXPECT_NE(shown["status"], "known");
  ASSERT_FALSE(answers[2]);
  EXPECT_EQ(answers[2].error().code, ErrorCode::HostKeyMismatch);
  EXPECT_EQ(test::read_file(home_.dir.own_known_hosts_path()), stale);

  const std::string fingerprint = shown["presented_fingerprint"].get<std::string>();
  auto trusted = handle_all({
      req::HostTrust{"web", fingerprint},
      ExecParams{.host = "web", .command = "echo ok"},
  });
  ASSERT_TRUE(trusted[0]) << trusted[0].error().message;
  EXPECT_EQ((*trusted[0])["trusted"], true);
  EXPECT_EQ((*trusted[0])["trusted_fingerprint"], fingerprint);
  ASSERT_TRUE(trusted[1]) << trusted[1].error().message;
  EXPECT_EQ((*trusted[1])[0]["stdout"]["text"], "ok\n");
}

}  // namespace
}  // namespace pelk

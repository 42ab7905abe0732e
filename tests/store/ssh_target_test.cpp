/*
 * Pins how a typed connection target becomes a host. Text is first split into host, user and port
 * without any config; the later tests turn it into an unsaved host, filling gaps from an ssh
 * config passed as a string or found under a temporary home folder. A refused target is an empty
 * optional inside a successful result, so lookups call `.value()` before testing for a host.
 */
#include "store/ssh_target.h"

#include "store/host_test_support.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::ScopedEnvVar;
using test::TempDir;

TEST(SshTarget, Parsing) {
  struct Case {
    std::string text;
    SshTarget target;
  };
  // After a bare name, a suffix that is no 16-bit port stays in the host: `web:65536` is kept
  // whole, while `web:+22` gives 22. After a closing bracket it is dropped. The last `@` ends the
  // user, so `a@b@web` has user `a@b`.
  const Case cases[] = {
      {"ssh://root@web1:2222/", {"web1", "root", 2222}},
      {"alice@[fe80::1]:2200", {"fe80::1", "alice", 2200}},
      {"[::1]", {"::1", {}, {}}},
      {"[::1]x", {"::1", {}, {}}},
      {"[::1]:abc", {"::1", {}, {}}},
      {"fe80::1", {"fe80::1", {}, {}}},
      {"web:abc", {"web:abc", {}, {}}},
      {"web:", {"web:", {}, {}}},
      {"web:+22", {"web", {}, 22}},
      {"web:65536", {"web:65536", {}, {}}},
      {"a@b@web", {"web", "a@b", {}}},
      {"@web", {"@web", {}, {}}},
      {"  ssh://ssh://web//  ", {"web", {}, {}}},
      {"[v6", {"[v6", {}, {}}},
      {"root@", {"", "root", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ssh_target(c.text), c.target) << c.text;
}

TEST(SshTarget, UnsavedHostsNeedAUserPortAddressOrConfigName) {
  ScopedEnvVar user("USER", "me");
  const std::string config = "Host web\n  User admin\n  Port 22\n  HostName web.internal\n  Compression yes\n";
  struct Case {
    std::string target;
    bool accepted;
  };
  // The last literal is split because a hex escape takes in each hex digit that follows, so `b`
  // would join `\xa0`. Bytes c2 a0 are a no-break space.
  const Case cases[] = {
      {"web", true},          {"WEB", true},       {"root@web", true},  {"db:22", true},
      {"10.0.0.5", true},     {"[::1]", true},     {"db", false},       {"1.2.3.4.5", false},
      {"-oProxyCommand=x", false},                 {"root@", false},    {"root@-x", false},
      {"root@we b", false},   {"root@we\xc2\xa0" "b", false},
  };
  for (const auto& c : cases) {
    auto host = parse_unsaved_host(c.target, config, {}).value();
    EXPECT_EQ(host.has_value(), c.accepted) << c.target;
    if (host) {
      EXPECT_TRUE(host->unsaved);
      EXPECT_EQ(host->alias, c.target);
    }
  }
  // Typed parts win over the config: root over admin, 2222 over 22. The alias keeps its blanks.
  auto h = parse_unsaved_host(" root@web:2222 ", config, {}).value();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->alias, " root@web:2222 ");
  EXPECT_EQ(h->user, "root");
  EXPECT_EQ(h->port, 2222);
  EXPECT_EQ(h->host, "web.internal");
  EXPECT_EQ(h->compression, true);
  auto bare = parse_unsaved_host("10.0.0.5", config, {}).value();
  EXPECT_EQ(bare->user, "me");
  EXPECT_EQ(bare->port, 22);
}

TEST(SshTarget, FindUsesTheUsersOwnConfig) {
  TempDir tmp;
  ScopedEnvVar home("HOME", tmp.path().string());
  ScopedEnvVar profile("USERPROFILE", tmp.path().string());  // the home folder on Windows
  ScopedEnvVar config("PELK_SSH_CONFIG", nullptr);
  EXPECT_FALSE(find_unsaved_host("web").value());
  auto adhoc = find_unsaved_host("root@web").value();
  ASSERT_TRUE(adhoc);
  EXPECT_EQ(adhoc->host, "web");
  EXPECT_EQ(adhoc->port, 22);
  EXPECT_TRUE(adhoc->config_errors.empty());

  tmp.write(".ssh/extra.conf", "Host web\n  Port 2022\n");
  tmp.write(".ssh/config", "Include extra.conf\n");
  auto web = find_unsaved_host("web").value();
  ASSERT_TRUE(web);
  EXPECT_EQ(web->port, 2022);

  // A config named by PELK_SSH_CONFIG still resolves Include against ~/.ssh.
  auto elsewhere = tmp.write("elsewhere/cfg", "Include extra.conf\n");
  // The elsewhere folder holds no extra.conf, so 2022 can come only from the copy in .ssh.
  ScopedEnvVar named("PELK_SSH_CONFIG", elsewhere.string());
  EXPECT_EQ(find_unsaved_host("web").value()->port, 2022);
}

}  // namespace
}  // namespace pelk

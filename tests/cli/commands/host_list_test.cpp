// `host list` and `host show`: the filters, the group order, the rows in text and JSON, and the
// detail of one host; all from hosts.toml and the names of stored secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/commands/host_list.h"
#include "host_fixture.h"

namespace pelk::cli::test {
namespace {

using ::testing::ElementsAre;

// The listings below rest on what sample_host fills in: an unaltered host prints as
// `u@<alias>.example:22` and logs in with agent/default-keys.
Host host(std::string alias, std::optional<std::string> group = std::nullopt, std::vector<std::string> tags = {}) {
  return sample_host(std::move(alias), {.group = std::move(group), .tags = std::move(tags)});
}

// Keeps the order of the hosts, so a comparison with the result checks the order as well as the
// selection.
std::vector<std::string> aliases_of(const std::vector<Host>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.alias);
  return out;
}

// The three filters are joined by "and". The group takes its subgroups too, the tag must match in
// case, and the query is a substring looked up in several fields without regard to case.
TEST(HostListFilter, GroupTagAndQuery) {
  // "awsx" begins with the bytes of "aws" but has no '/' after them, so x1 must stay out of the
  // group filter "aws". Its tag "Web" differs from a1's "web" only in case, which separates the
  // tag filter from the query.
  std::vector<Host> hosts{host("a1", "aws", {"web"}), host("a2", "aws/tokyo"), host("x1", "awsx", {"Web"}),
                          host("d1", std::nullopt, {"db"}), host("n1", "ops")};
  hosts[3].note = "Primary WEB database";
  hosts[4].facts = Facts{.os = "Linux Web", .os_pretty = "Ubuntu 24.04", .hostname = "box-17"};
  struct Case {
    std::optional<std::string> group, tag, query;
    std::vector<std::string> expected;
  };
  // "default" selects d1, the one host without a group. In the last row the group leaves a1 and
  // a2, the tag then drops a2, and the query "a" keeps a1. An empty query filters nothing, just
  // like an unset one.
  const Case cases[] = {
      {{}, {}, {}, {"a1", "a2", "x1", "d1", "n1"}},
      {"aws", {}, {}, {"a1", "a2"}},
      {"aws/tokyo", {}, {}, {"a2"}},
      {"default", {}, {}, {"d1"}},
      {"nothing", {}, {}, {}},
      {{}, "web", {}, {"a1"}},
      {{}, "Web", {}, {"x1"}},
      {{}, {}, "web", {"a1", "x1", "d1"}},   // tag, tag, note; the facts' `os` is not searched
      {{}, {}, "ubuntu", {"n1"}},             // os_pretty
      {{}, {}, "box-1", {"n1"}},              // learned host name
      {{}, {}, "tokyo", {"a2"}},              // group text
      {{}, {}, "a2.exa", {"a2"}},             // address
      {{}, {}, "", {"a1", "a2", "x1", "d1", "n1"}},
      {"aws", "web", "a", {"a1"}},
  };
  for (const auto& c : cases) {
    // "-" marks an unset filter, so the first row traces as "-/-/-" and the one with the empty
    // query as "-/-/".
    SCOPED_TRACE(c.group.value_or("-") + "/" + c.tag.value_or("-") + "/" + c.query.value_or("-"));
    EXPECT_EQ(aliases_of(filter_hosts_for_list(hosts, c.group, c.tag, c.query)), c.expected);
  }
}

// Adds nothing to the shared fixture; the class gives these tests a suite name of their own, while
// save, run, out_ and now_ come from the base.
class HostListTest : public HostCommandTest {};

// The group order: "default" first, then by '/'-separated segments, a parent directly followed by
// its subgroups although '-' sorts before '/' as a byte.
TEST_F(HostListTest, GroupsComeInGroupOrder) {
  struct Case {
    std::vector<Host> hosts;
    std::string listing;
  };
  // The hosts are saved out of group order, so the listing has to sort them. Compared by segments,
  // "a/x" starts with the segment "a", which is shorter than "a-b" and sorts ahead of it; a plain
  // byte comparison would put "a-b" between "a" and "a/x".
  const Case cases[] = {
      {{host("b1", "b"), host("n1"), host("ax", "a/x"), host("a1", "a"), host("b2", "b"), host("ab", "a-b")},
       "[default] 1\n"
       "n1        u@n1.example:22  auth=agent/default-keys\n"
       "[a] 1\n"
       "a1        u@a1.example:22  auth=agent/default-keys\n"
       "[a/x] 1\n"
       "ax        u@ax.example:22  auth=agent/default-keys\n"
       "[a-b] 1\n"
       "ab        u@ab.example:22  auth=agent/default-keys\n"
       "[b] 2\n"
       "b1        u@b1.example:22  auth=agent/default-keys\n"
       "b2        u@b2.example:22  auth=agent/default-keys\n"},
      // "default" heads the listing, before groups its bytes sort after.
      {{host("p", "prod"), host("n"), host("w", "aws")},
       "[default] 1\n"
       "n         u@n.example:22  auth=agent/default-keys\n"
       "[aws] 1\n"
       "w         u@w.example:22  auth=agent/default-keys\n"
       "[prod] 1\n"
       "p         u@p.example:22  auth=agent/default-keys\n"},
      {{host("x", "aws-x"), host("d", "db"), host("t", "aws/tokyo"), host("n"), host("w", "aws")},
       "[default] 1\n"
       "n         u@n.example:22  auth=agent/default-keys\n"
       "[aws] 1\n"
       "w         u@w.example:22  auth=agent/default-keys\n"
       "[aws/tokyo] 1\n"
       "t         u@t.example:22  auth=agent/default-keys\n"
       "[aws-x] 1\n"
       "x         u@x.example:22  auth=agent/default-keys\n"
       "[db] 1\n"
       "d         u@d.example:22  auth=agent/default-keys\n"},
  };
  // Each save replaces the hosts of the case before, so the listings do not add up.
  for (const auto& c : cases) {
    save(c.hosts);
    ASSERT_TRUE(run({"list"}));
    EXPECT_EQ(out_, c.listing);
    // The JSON rows come in the same order.
    std::vector<std::string> text_order;
    // Steps from line start to line start: "[default] 1\n" is 12 characters long, so `at` goes
    // from 0 to 12. Every listing must end in a newline; without one, find returns npos, npos + 1
    // wraps to 0 and the walk starts over.
    for (std::size_t at = 0; at < c.listing.size(); at = c.listing.find('\n', at) + 1) {
      // A line starting with '[' is a heading and has no JSON row. In the others the alias runs up
      // to the first space, so "n1        u@..." yields "n1".
      if (c.listing[at] != '[') text_order.push_back(c.listing.substr(at, c.listing.find(' ', at) - at));
    }
    ASSERT_TRUE(run({"list", "--json"}));
    std::vector<std::string> json_order;
    // The JSON is one flat array without headings, so the position of a row is all that shows the
    // group order.
    for (const auto& row : JsonValue::parse(out_)) json_order.push_back(row["alias"].get<std::string>());
    EXPECT_EQ(json_order, text_order);
  }
}

TEST_F(HostListTest, RowsShowEveryColumnThatApplies) {
  Host db = host("db", "aws");
  db.host = "d";
  db.user = "root";
  db.port = 2222;
  db.jump = "web";
  // With both names of the system set, the row shows os_pretty; db2 below has only `os` and falls
  // back to it. Of last_ok the row keeps just the date.
  db.facts = Facts{.os = "linux", .os_pretty = "Debian 12", .last_ok = "2025-01-02T03:04:05+01:00"};
  db.expires = "2000-01-01T00:00:00Z";
  // As a copy, db2 shares user, port and jump with db, and its address differs only in case. That
  // still counts as the same machine, so each row names the other under same_as.
  Host db2 = db;
  db2.alias = "db2";
  db2.host = "D";
  db2.facts = Facts{.os = "linux"};
  // A date still ahead prints in lower case as `expires`, a past one as `EXPIRED`. Both join date
  // and time with '_' and drop the seconds and the offset.
  db2.expires = "2999-12-31T23:59:59+00:00";
  Host web = host("web", std::nullopt, {"a", "b"});
  web.host = "h1";
  web.user = "ann";
  web.key_name = "deploy";
  // The text listing turns the line break into a space to keep the note on one row; the JSON keeps
  // it.
  web.note = "line1\nline2";
  save({db, db2, web});
  // The stored secret's name is enough to add "+password" to web's auth column; the value is not
  // printed.
  store_secret("host/web/password", "pw");

  ASSERT_TRUE(run({"list"}));
  // The alias is padded to at least 8 characters and followed by two spaces, so the next column
  // starts at 10; the note line is indented by the same 10.
  EXPECT_EQ(out_,
            "[default] 1\n"
            "web       ann@h1:22  auth=key:deploy+password  tags=a,b\n"
            "          # line1 line2\n"
            "[aws] 2\n"
            "db        root@d:2222  auth=agent/default-keys  via=web  os=Debian 12  last_ok=2025-01-02  "
            "EXPIRED=2000-01-01_00:00  same_as=db2\n"
            "db2       root@D:2222  auth=agent/default-keys  via=web  os=linux  expires=2999-12-31_23:59  same_as=db\n");

  // web is saved without a group, yet it matches "default" and its JSON row carries that name.
  // Comparing the raw text also pins the order of the members.
  ASSERT_TRUE(run({"list", "--json", "--group", "default"}));
  EXPECT_EQ(out_, R"([{"alias":"web","host":"h1","port":22,"user":"ann","key_name":"deploy","tags":["a","b"],)"
                  R"("note":"line1\nline2","group":"default","auth":"key:deploy+password"}])"
                  "\n");
  // `--json` works before the subcommand as well as after it. The query finds the user "root"
  // although it is written in capitals.
  ASSERT_TRUE(run({"--json", "list", "ROOT"}));
  JsonValue rows = JsonValue::parse(out_);
  // An assertion rather than an expectation, because the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["group"], "aws");
  EXPECT_EQ(rows[0]["expired"], true);
  // In JSON same_as is an array even for a single alias.
  EXPECT_EQ(rows[0]["same_as"], JsonValue::parse(R"(["db2"])"));
  // A host that has not expired lacks the key altogether; it is not written as false.
  EXPECT_FALSE(rows[1].contains("expired"));
  // The group keeps its place among the host's keys; auth and the rest follow.
  std::vector<std::string> keys;
  // The check works only because JsonValue keeps members in the order they were parsed; a sorted
  // map would put "auth" right after "alias".
  for (const auto& [key, value] : rows[1].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("alias", "host", "port", "user", "jump", "group", "facts", "expires", "auth", "same_as"));
}

TEST_F(HostListTest, AliasWidthAndHeadings) {
  // With no host in a named group the listing has no headings at all.
  save({host("a"), host("abcdefghijkl")});
  ASSERT_TRUE(run({"ls"}));
  // The longest alias sets the column: 12 characters plus two spaces, so "a" is followed by 13
  // spaces. Short aliases alone would give the minimum of 8 plus two.
  EXPECT_EQ(out_,
            "a             u@a.example:22  auth=agent/default-keys\n"
            "abcdefghijkl  u@abcdefghijkl.example:22  auth=agent/default-keys\n");
  // One host in another group turns the headings on, even when only default hosts are listed.
  save({host("a"), host("b", "aws")});
  // "DEFAULT" selects the same hosts as "default".
  ASSERT_TRUE(run({"list", "-g", "DEFAULT"}));
  EXPECT_EQ(out_, "[default] 1\na         u@a.example:22  auth=agent/default-keys\n");
}

TEST_F(HostListTest, EmptyStoreAndNoMatchMessages) {
  // Nothing is saved yet, so the answer is the advice to add a host, even though a filter was
  // given.
  ASSERT_TRUE(run({"list", "--tag", "x"}));
  EXPECT_EQ(out_, "no hosts; add one with `pelk host add <alias> --host <addr> --user <user> [--note ...]`\n");
  // JSON output stays parseable when there is nothing to list: an empty array takes the place of
  // the advice.
  ASSERT_TRUE(run({"--json", "list"}));
  EXPECT_EQ(out_, "[]\n");
  save({host("a"), host("b"), host("c"), host("d"), host("e")});
  // The 5 counts the saved hosts, not the matches.
  ASSERT_TRUE(run({"list", "zzz"}));
  EXPECT_EQ(out_, "no host matches (of 5); run `pelk host list` without filters\n");
}

TEST_F(HostListTest, AHostExpiringExactlyNowIsExpired) {
  Host h = host("tmp");
  // 12:00 at +02:00 is 10:00 UTC, the very instant set as now below. The row shows the clock time
  // as it was written, 12:00, not the UTC one.
  h.expires = "2026-03-01T12:00:00+02:00";
  save({h});
  now_ = *parse_rfc3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(run({"list"}));
  EXPECT_EQ(out_, "tmp       u@tmp.example:22  auth=agent/default-keys  EXPIRED=2026-03-01_12:00\n");
  // One millisecond before that instant the host has not expired yet, so the limit itself belongs
  // to the expired side.
  now_ = *parse_rfc3339("2026-03-01T09:59:59.999Z");
  ASSERT_TRUE(run({"list"}));
  EXPECT_EQ(out_, "tmp       u@tmp.example:22  auth=agent/default-keys  expires=2026-03-01_12:00\n");
}

TEST_F(HostListTest, AnInvalidGroupIsAUsageErrorAndABadBackendFailsEvenTheListing) {
  // No host is saved here, so the group name is checked for its form and not just looked up.
  auto r = run({"list", "--group", "a b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Usage);
  // Set only after the first run, which must fail for its group name. The auth column depends on
  // the stored secrets, so an unknown backend stops the listing even with no host to show.
  ScopedEnv backend("PELK_SECRET_BACKEND", "vault");
  r = run({"list"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown PELK_SECRET_BACKEND 'vault' (use keyring|file)");
}

TEST_F(HostListTest, ShowPrintsOneSettingPerLine) {
  Host h = host("web", "aws", {"a", "b"});
  h.port = 2200;
  h.key = "/home/ann/.ssh/id_ed25519";
  // The host has both a key file and a managed key. The auth line names the managed one, while
  // each gets a line of its own further down.
  h.key_name = "deploy";
  h.jump = "bastion";
  h.proxy_command = "nc %h %p";
  h.identity_files = {"/k/1", "/k/2"};
  h.certificate = "/k/1-cert.pub";
  h.host_key_policy = "strict";
  h.host_key_alias = "web.alias";
  h.legacy_algos = true;
  // An explicit false prints "compression: no"; a host that leaves the setting open gets no such
  // line.
  h.compression = false;
  h.note = "front";
  h.expires = "2000-01-01T00:00:00Z";
  // Without a learned host name the facts line shows an empty "host=". Unlike the list, `show`
  // prints last_ok in full.
  h.facts = Facts{.last_ok = "2025-05-05T05:05:05Z", .last_addr = "10.0.0.5:22"};
  save({h});
  store_secret("host/web/sudo", "x");
  ASSERT_TRUE(run({"show", "web"}));
  EXPECT_EQ(out_,
            "web  u@web.example:2200\n"
            "auth: key:deploy+sudo\n"
            "key file: /home/ann/.ssh/id_ed25519\n"
            "managed key: deploy\n"
            "jump: bastion\n"
            "proxy command: nc %h %p\n"
            "more keys: /k/1, /k/2\n"
            "certificate: /k/1-cert.pub\n"
            "host key policy: strict\n"
            "host key alias: web.alias\n"
            "legacy algorithms: allowed\n"
            "compression: no\n"
            "tags: a, b\n"
            "group: aws\n"
            "note: front\n"
            "EXPIRED: 2000-01-01T00:00:00Z\n"
            "facts:    host= last_ok=2025-05-05T05:05:05Z\n"
            "last ok at: 10.0.0.5:22\n");

  ASSERT_TRUE(run({"show", "web", "--json"}));
  JsonValue value = JsonValue::parse(out_);
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  // Guards the iterator arithmetic below: end() - 4 on a shorter vector would be undefined.
  ASSERT_GE(keys.size(), 4u);
  // Only the tail is pinned, so the settings ahead of it can change without touching this check.
  EXPECT_THAT(std::vector<std::string>(keys.end() - 4, keys.end()),
              ElementsAre("password_stored", "sudo_password_stored", "passphrase_stored", "auth"));
  EXPECT_EQ(value["password_stored"], false);
  EXPECT_EQ(value["sudo_password_stored"], true);
  EXPECT_EQ(value["auth"], "key:deploy+sudo");
}

TEST_F(HostListTest, ShowOfAnUnsavedTarget) {
  // For a host that is not saved, the whole target as typed stands where the alias would be in the
  // secret's name.
  store_secret("host/ann@10.0.0.9:2222/password", "x");
  ASSERT_TRUE(run({"show", "ann@10.0.0.9:2222"}));
  // The target serves as alias and also resolves to the same user, address and port, so the first
  // line shows it twice.
  EXPECT_EQ(out_,
            "ann@10.0.0.9:2222  ann@10.0.0.9:2222\n"
            "auth: password\n"
            "not saved: resolved from the name / ~/.ssh/config\n");
  ASSERT_TRUE(run({"show", "ann@10.0.0.9:2222", "--json"}));
  EXPECT_EQ(out_, R"({"alias":"ann@10.0.0.9:2222","host":"10.0.0.9","port":2222,"user":"ann",)"
                  R"("password_stored":true,"sudo_password_stored":false,"passphrase_stored":false,"auth":"password"})"
                  "\n");
  // A bare name holds no user or address to fall back on, so it is not found, whereas the target
  // above resolves from its own text.
  auto r = run({"show", "nosuch"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
}

}  // namespace
}  // namespace pelk::cli::test

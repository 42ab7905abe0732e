// `host rm` and `host prune`: what goes, what stays (jump hosts in use, secrets with
// --keep-secrets), the passes of prune, and the printed answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace pelk::cli::test {
namespace {

using ::testing::ElementsAre;

// The expiry comes before the jump host, so a host that has a jump but never expires is written
// with {} in second place.
Host host(std::string alias, std::optional<std::string> expires = std::nullopt,
          std::optional<std::string> jump = std::nullopt) {
  return sample_host(std::move(alias), {.jump = std::move(jump), .expires = std::move(expires)});
}

constexpr const char* kPast = "2001-02-03T04:05:06Z";

class HostRemoveTest : public HostCommandTest {};

TEST_F(HostRemoveTest, RmRemovesTheHostAndItsSecretsUnlessKept) {
  save({host("web"), host("db")});
  store_secret("host/web/password", "a");
  store_secret("host/web/sudo", "b");
  store_secret("host/db/passphrase", "c");
  ASSERT_TRUE(run({"rm", "web"}));
  EXPECT_EQ(out_, "removed host web\n");
  // Two secrets went with the host, but the connection is dropped once per host, not once per
  // secret.
  EXPECT_THAT(request_methods(running_), ElementsAre("host_disconnect"));
  EXPECT_EQ(secret("host/web/password"), std::nullopt);
  EXPECT_EQ(secret("host/web/sudo"), std::nullopt);

  // db's passphrase was stored before web was removed, so its survival also shows that the first
  // removal left other hosts' secrets alone.
  ASSERT_TRUE(run({"--json", "rm", "db", "--keep-secrets"}));
  EXPECT_EQ(out_, "{\"removed\":\"db\"}\n");
  EXPECT_EQ(secret("host/db/passphrase"), "c");
  EXPECT_TRUE(aliases().empty());
}

TEST_F(HostRemoveTest, RmRefusesAJumpHostInUseAndAnUnknownAlias) {
  // A jump setting may be a comma-separated chain, with or without spaces. "x, j" uses j just as
  // "j" does, so both a and b hold it.
  save({host("a", {}, "j"), host("b", {}, "x, j"), host("j")});
  const std::string before = hosts_file();
  auto r = run({"rm", "j"});
  ASSERT_FALSE(r);
  // Compares the whole error, including that it carries no hint.
  EXPECT_EQ(r.error(), (Error{ErrorCode::Usage, "'j' is the jump host of: a, b", std::nullopt}));
  // Aliases match by exact case, so "J" is unknown although "j" is saved.
  r = run({"rm", "J"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  // The file is compared as text, which rules out a partial change as well as a removal.
  EXPECT_EQ(hosts_file(), before);
  EXPECT_TRUE(running_.empty());
}

TEST_F(HostRemoveTest, PruneWithNothingToDo) {
  save({host("web", "2999-01-01T00:00:00Z")});
  // A prune that removes nothing must leave hosts.toml exactly as it was.
  const std::string before = hosts_file();
  ASSERT_TRUE(run({"prune"}));
  EXPECT_EQ(out_, "removed 0 host(s)\n");
  ASSERT_TRUE(run({"prune", "--json"}));
  EXPECT_EQ(out_, R"({"dry_run":false,"removed":[],"skipped":[]})"
                  "\n");
  EXPECT_EQ(hosts_file(), before);
}

TEST_F(HostRemoveTest, AJumpHostGoesInALaterPass) {
  // j comes first in the file but cannot go while a still jumps through it. The first pass removes
  // a, the second finds j free, and the output follows that order.
  save({host("j", kPast), host("a", kPast, "j")});
  store_secret("host/j/password", "x");
  ASSERT_TRUE(run({"prune", "--dry-run"}));
  EXPECT_EQ(out_, fmt::format("would remove 2 host(s): a (expired {0}), j (expired {0})\n", kPast));
  EXPECT_THAT(aliases(), ElementsAre("j", "a"));
  EXPECT_TRUE(running_.empty());

  ASSERT_TRUE(run({"prune", "--json"}));
  // Doubled braces are fmt's way of printing a single one, and {0} puts the same timestamp in both
  // reasons.
  EXPECT_EQ(out_, fmt::format(R"({{"dry_run":false,"removed":[{{"alias":"a","reason":"expired {0}"}},)"
                              R"({{"alias":"j","reason":"expired {0}"}}],"skipped":[]}})"
                              "\n",
                              kPast));
  EXPECT_TRUE(aliases().empty());
  EXPECT_EQ(secret("host/j/password"), std::nullopt);
  // One request for each removed host.
  EXPECT_THAT(request_methods(running_), ElementsAre("host_disconnect", "host_disconnect"));
}

TEST_F(HostRemoveTest, AHostStillInUseIsSkippedWithItsReason) {
  // `keep` has no expiry date and stays, so j is held back however many passes run.
  save({host("j", kPast), host("keep", {}, "j"), host("old", kPast)});
  ASSERT_TRUE(run({"prune"}));
  EXPECT_EQ(out_, fmt::format("removed 1 host(s): old (expired {})\nskipped: j ('j' is the jump host of: keep)\n", kPast));
  EXPECT_THAT(aliases(), ElementsAre("j", "keep"));
}

// A dry run predicts the real run: the same hosts removed, in the same order, and the same skipped.
TEST_F(HostRemoveTest, DryRunPredictsTheRealRun) {
  struct Case {
    const char* name;
    std::vector<Host> hosts;
    std::string real;  // the real run's text
  };
  // In the chain, a jumps through j2 and j2 through j1, so three passes remove a, j2 and j1 in
  // turn. In the last case removing a is not enough: b stays and names j in "x,j".
  const Case cases[] = {
      {"jump host kept by a host that stays",
       {host("j", kPast), host("keep", {}, "j"), host("old", kPast)},
       fmt::format("removed 1 host(s): old (expired {})\nskipped: j ('j' is the jump host of: keep)\n", kPast)},
      {"jump chain removed from its end",
       {host("j1", kPast), host("j2", kPast, "j1"), host("a", kPast, "j2")},
       fmt::format("removed 3 host(s): a (expired {0}), j2 (expired {0}), j1 (expired {0})\n", kPast)},
      {"a jump host of two, one of which stays",
       {host("j", kPast), host("a", kPast, "j"), host("b", {}, "x,j")},
       fmt::format("removed 1 host(s): a (expired {})\nskipped: j ('j' is the jump host of: b)\n", kPast)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.hosts);
    const std::string before = hosts_file();
    ASSERT_TRUE(run({"prune", "--dry-run"}));
    // Derives the dry run's text from the real one: "removed 3 host(s)" loses its first 7
    // characters and becomes "would remove 3 host(s)". A line of skipped hosts is the same in
    // both.
    EXPECT_EQ(out_, "would remove" + c.real.substr(std::string_view("removed").size()));
    EXPECT_EQ(hosts_file(), before);
    EXPECT_TRUE(running_.empty());
    ASSERT_TRUE(run({"prune"}));
    EXPECT_EQ(out_, c.real);
    // The real run left its disconnect requests here, and the next case expects none after its dry
    // run.
    running_.clear();
  }
}

TEST_F(HostRemoveTest, UnusedHostsGoByTheirLastSuccess) {
  // Thirty days before this instant is 2026-05-31. The stale host's last success is 31 days old
  // and the fresh one's 29.
  now_ = *parse_rfc3339("2026-06-30T00:00:00Z");
  // Has no last success to measure, so --unused does not remove it.
  Host never = host("never");
  Host stale = host("stale");
  stale.facts = Facts{.last_ok = "2026-05-30T00:00:00Z"};
  Host fresh = host("fresh");
  fresh.facts = Facts{.last_ok = "2026-06-01T00:00:00Z"};
  save({never, stale, fresh});
  ASSERT_TRUE(run({"prune", "--unused", "30d"}));
  EXPECT_EQ(out_, "removed 1 host(s): stale (last ok 2026-05-30T00:00:00Z)\n");
  // The removal rewrote the file with the remaining hosts in alias order; "never" had been saved
  // ahead of "fresh".
  EXPECT_THAT(aliases(), ElementsAre("fresh", "never"));

  auto r = run({"prune", "--unused", "soon"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid duration 'soon': use e.g. 4h, 7d, 30d");
}

}  // namespace
}  // namespace pelk::cli::test

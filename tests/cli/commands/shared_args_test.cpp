/*
 * Checks four argument and import helpers: splitting KEY=VALUE pairs, reading durations, finding
 * saved hosts with the same target, and marking imported hosts whose algorithms are not supported.
 * The two parsers give a value or a Usage error, which is compared whole. The two host helpers
 * work on lists built from a stock host, so entries differ only in the fields set here. The import
 * check returns nothing to look at: it writes its finding into the entries it is given.
 */
#include "cli/commands/shared_args.h"

#include <gtest/gtest.h>

#include "store/host_test_support.h"

namespace pelk::cli {
namespace {

// Later equals signs stay in the value, an empty value is kept, and a name may begin with a digit.
TEST(ParseEnvPairs, SplitsAtTheFirstEquals) {
  auto pairs = parse_env_pairs({"A=1", "B=x=y", "C=", "9LIVES=1"}, "--env");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (EnvPairs{{"A", "1"}, {"B", "x=y"}, {"C", ""}, {"9LIVES", "1"}}));
}

// No partial result comes back: the good "A=1" is lost with the bad "A" after it. In the last row
// the name error hides the missing equals sign in "nope".
TEST(ParseEnvPairs, TheFirstBadValueEndsIt) {
  const std::tuple<std::vector<std::string>, std::string, std::string> cases[] = {
      {{"A=1", "A"}, "--env", "--env must be KEY=VALUE: 'A'"},
      {{"1X-Y=db"}, "--env-secret", "invalid variable name '1X-Y'"},
      {{"=v"}, "--env", "invalid variable name ''"},
      {{"B\xc3\xa9=1", "nope"}, "--env", "invalid variable name 'B\xc3\xa9'"},
  };
  for (const auto& [values, option, message] : cases) {
    auto pairs = parse_env_pairs(values, option);
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error(), (Error{ErrorCode::Usage, message, std::nullopt}));
  }
}

TEST(ParseDurationMs, WholeMilliseconds) {
  // A bare number means seconds, so "2" gives 2000. Seven days, 7 * 86400 * 1000 ms, is the
  // longest accepted value.
  const std::pair<std::string, std::uint64_t> ok[] = {{"500ms", 500}, {"90s", 90000}, {"7d", 604800000}, {"2", 2000}};
  for (const auto& [text, ms] : ok) EXPECT_EQ(parse_duration_ms(text), ms) << text;
  auto long_one = parse_duration_ms("8d");
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error(), (Error{ErrorCode::Usage, "duration '8d' is longer than 7 days", std::nullopt}));
}

// A host of `alias` that reaches `address` as `user` on `port`.
Host reaching(std::string alias, std::string address, std::string user = "root", std::uint16_t port = 22) {
  Host h = test::make_host(std::move(alias));
  h.host = std::move(address);
  h.user = std::move(user);
  h.port = port;
  return h;
}

// Letter case in the address does not matter, but user and port must match. The host asked about
// is left out of its own answer.
TEST(AliasesSameAs, SameTargetOtherAliasesInOrder) {
  std::vector<Host> saved{reaching("web", "Web.Example"), reaching("web-copy", "web.example"),
                          reaching("other", "web.example", "ann"), reaching("web-port", "web.example", "root", 2222),
                          reaching("web-again", "WEB.example")};
  EXPECT_EQ(aliases_same_as(saved[0], saved), (std::vector<std::string>{"web-copy", "web-again"}));
  EXPECT_EQ(aliases_same_as(saved[2], saved), std::vector<std::string>{});
}

TEST(CheckImportAlgorithms, AtMostOneErrorAndOnlyOnCleanEntries) {
  Host ok = test::make_host("ok");
  Host bad_cipher = test::make_host("c");
  bad_cipher.algorithms = {{"ciphers", "nope"}};
  // Has the same bad cipher plus an earlier error, and must keep just that error.
  Host failed = bad_cipher;
  failed.alias = "f";
  failed.config_errors = {"Port: expected 1..65535"};
  // The legacy flag lets an expression name a legacy cipher.
  Host legacy = test::make_host("l");
  legacy.legacy_algos = true;
  legacy.algorithms = {{"ciphers", "+aes128-cbc"}};
  // The list holds copies, so results are read from it and not from the hosts above.
  std::vector<Host> entries{ok, bad_cipher, failed, legacy};
  check_import_algorithms(entries);
  EXPECT_TRUE(entries[0].config_errors.empty());
  EXPECT_EQ(entries[1].config_errors, std::vector<std::string>{"unsupported algorithm 'nope'"});
  EXPECT_EQ(entries[2].config_errors, std::vector<std::string>{"Port: expected 1..65535"});
  EXPECT_TRUE(entries[3].config_errors.empty());
}

}  // namespace
}  // namespace pelk::cli

/*
 * Checks how a host selector turns into a list of hosts, and how close names, group names and
 * group order are worked out. The lookups run first on a fixed list of saved hosts, with a
 * callback that supplies unsaved hosts for names not found there, and then on a store in a
 * temporary directory. The saved list is in alias order, and group results are expected in that
 * same order. Error texts are compared in full or by their fixed parts, so a change of wording in
 * the store code must be made here too.
 */
#include "store/host_selector.h"

#include "store/host_operations.h"
#include "store/host_test_support.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::adhoc_host;
using test::make_host;
using test::aliases;
using test::TempDir;
using Names = std::vector<std::string>;

// The names are chosen to collide: awsx begins like aws but is another group, edge carries aws
// only as a tag, and zed has no group but a tag that differs from the word all by case alone.
const std::vector<Host> kSaved = {
    make_host("db", "aws/tokyo"),     make_host("db-2", "aws"),       make_host("edge", "awsx", {"aws"}),
    make_host("web", "web-group"),    make_host("web-2", "web-group"), make_host("zed", std::nullopt, {"All"}),
};

TEST(HostSelector, ItemsGroupsAndTags) {
  struct Case {
    std::string selector;
    Names result;
  };
  // Single names keep the order of the selector, blank items are skipped and a host is listed
  // once: "web, db ,,web" gives web, db. An @ item takes a group, the groups nested in it and
  // hosts with that tag, so @aws finds db in aws/tokyo and edge by its tag. Lowercase @all takes
  // the whole list, while @All is an ordinary tag.
  const Case cases[] = {
      {"web, db ,,web", {"web", "db"}},
      {"@aws", {"db", "db-2", "edge"}},
      {"@aws/tokyo", {"db"}},
      {"@default", {"zed"}},
      {"@All", {"zed"}},
      {"@all", {"db", "db-2", "edge", "web", "web-2", "zed"}},
      {"web,@web-group", {"web", "web-2"}},
      {"root@x,@awsx", {"root@x", "edge"}},
  };
  for (const auto& c : cases) {
    auto r = resolve_host_selector_in(kSaved, c.selector, adhoc_host);
    ASSERT_TRUE(r) << c.selector << ": " << r.error().message;
    EXPECT_EQ(aliases(*r), c.result) << c.selector;
  }
  auto unsaved = resolve_host_selector_in(kSaved, "root@x", adhoc_host);
  EXPECT_TRUE((*unsaved)[0].unsaved);
}

TEST(HostSelector, Failures) {
  struct Case {
    std::vector<Host> saved;
    std::string selector;
    ErrorCode code;
    std::string message;
    std::optional<std::string> hint;
  };
  const std::string group_hint = "run `pelk host list` to see groups and tags";
  const std::string item_hint =
      "run `pelk host list` to see saved hosts; `user@host[:port]` or a ~/.ssh/config host name also works";
  // Spaces around an item are dropped, but one after the @ belongs to the name, so "@ aws" finds
  // nothing. One unknown item fails the whole selector, even next to a good one. wep is one letter
  // away from web and gets a suggestion; wbe, with two letters swapped, gets none. @all on an
  // empty list is an error, not an empty result.
  const Case cases[] = {
      {{}, "@all", ErrorCode::NotFound, "no hosts in group or with tag 'all'", group_hint},
      {kSaved, "@ aws", ErrorCode::NotFound, "no hosts in group or with tag ' aws'", group_hint},
      {kSaved, "@aw", ErrorCode::NotFound, "no hosts in group or with tag 'aw'", group_hint},
      {kSaved, "", ErrorCode::Usage, "empty host selector", std::nullopt},
      {kSaved, " , ", ErrorCode::Usage, "empty host selector", std::nullopt},
      {kSaved, "web,wep", ErrorCode::NotFound, "unknown host alias 'wep' (did you mean web?)", item_hint},
      {kSaved, "wbe", ErrorCode::NotFound, "unknown host alias 'wbe'", item_hint},
  };
  for (const auto& c : cases) {
    auto r = resolve_host_selector_in(c.saved, c.selector, adhoc_host);
    ASSERT_FALSE(r) << c.selector;
    EXPECT_EQ(r.error().code, c.code) << c.selector;
    EXPECT_EQ(r.error().message, c.message) << c.selector;
    EXPECT_EQ(r.error().hint, c.hint) << c.selector;
  }
}

TEST(HostSelector, FindHostIsExactThenUnsaved) {
  EXPECT_EQ(find_host_in(kSaved, "web", adhoc_host)->alias, "web");
  EXPECT_TRUE(find_host_in(kSaved, "me@web", adhoc_host)->unsaved);
  // Case counts in the lookup itself but not in the suggestions, so Web is refused and web is
  // offered.
  auto r = find_host_in(kSaved, "Web", adhoc_host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown host alias 'Web' (did you mean web, web-2?)");
  EXPECT_TRUE(r.error().hint->starts_with("run `pelk host list` to see saved hosts; `pelk host add` saves one;"));
}

TEST(HostSelector, Suggestions) {
  std::vector<Host> hosts;
  // The order here matters, because suggestions that are equally close, such as xy and yx for x,
  // are expected in list order.
  for (const char* a : {"prod-db-1", "x", "xy", "ab", "yx", "staging-web", "web"}) hosts.push_back(make_host(a));
  struct Case {
    std::string name, message;
  };
  // Closeness ignores case and punctuation: prod_db1 matches prod-db-1. The accented capital in
  // the fifth name takes two bytes but counts as one changed letter, so web is still offered. A
  // name of punctuation alone gets no suggestion. The function does not ask whether the name
  // exists, so x is offered for x.
  const Case cases[] = {
      {"prod_db1", "unknown host alias 'prod_db1' (did you mean prod-db-1?)"},
      {"x", "unknown host alias 'x' (did you mean x, xy, yx?)"},
      {"stagingweb2", "unknown host alias 'stagingweb2' (did you mean staging-web, web?)"},
      {"webx", "unknown host alias 'webx' (did you mean web?)"},
      {"W\xc3\x89" "B", "unknown host alias 'W\xc3\x89" "B' (did you mean web?)"},
      {"--", "unknown host alias '--'"},
      {"zzzz", "unknown host alias 'zzzz'"},
  };
  for (const auto& c : cases) {
    auto e = host_not_found_message(c.name, hosts);
    EXPECT_EQ(e.code, ErrorCode::NotFound);
    // The hint is left to the callers, since a selector and a single lookup give different ones.
    EXPECT_FALSE(e.hint);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(HostSelector, GroupNames) {
  struct Case {
    std::string text;
    std::optional<std::string> group;  // "!" marks a refusal
  };
  // Outer slashes and the spaces around each part are trimmed, and case is kept. An empty name or
  // default in any case means no group, but default may be a nested part, as in aws/default. The
  // limits are tested on both sides: 32 characters pass and 33 fail, 8 levels pass and 9 fail.
  const Case cases[] = {
      {" /Aws/ Tokyo / ", "Aws/Tokyo"},   {"default", std::nullopt}, {"DEFAULT", std::nullopt},
      {"", std::nullopt},                 {"//", std::nullopt},      {"aws/default", "aws/default"},
      {"a/b/c/d/e/f/g/h", "a/b/c/d/e/f/g/h"},                        {"\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {"default/x", "!"}, {"a//b", "!"},  {"a b", "!"},  {"a,b", "!"},  {"a@b", "!"},  {"a\\b", "!"},
      {"a\x01", "!"},     {std::string(33, 'a'), "!"},  {"a/b/c/d/e/f/g/h/i", "!"},
  };
  for (const auto& c : cases) {
    auto r = parse_group_name(c.text);
    if (c.group == "!") {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().code, ErrorCode::Usage);
      EXPECT_TRUE(r.error().message.starts_with("invalid group '")) << r.error().message;
      EXPECT_TRUE(r.error().message.ends_with(
          "': names of up to 32 characters without spaces, ',', '@' or '\\', nested with '/' (e.g. aws/tokyo); not "
          "under default"));
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.group) << c.text;
    }
  }
  // This form returns the word default where parse_group_name returns no group.
  EXPECT_EQ(*canonical_group_name(" Default "), "default");
  // The message quotes the trimmed text; its first 19 characters end just after the closing quote.
  EXPECT_EQ(parse_group_name(" a b ").error().message.substr(0, 19), "invalid group 'a b'");
}

TEST(HostSelector, GroupCoverageAndOrder) {
  EXPECT_TRUE(group_matches("aws/tokyo/a", "aws"));
  EXPECT_FALSE(group_matches("awsx", "aws"));
  EXPECT_FALSE(group_matches("default/x", "default"));
  EXPECT_TRUE(group_matches("default", "default"));
  Names groups{"db", "aws-x", "aws/tokyo", "default", "aws", "Aws"};
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return compare_group_names(a, b) < 0; });
  // Names are compared part by part, not as whole strings. In plain byte order '-' comes before
  // '/', which would put aws-x between aws and aws/tokyo and split the group from its subgroup.
  EXPECT_EQ(groups, (Names{"default", "Aws", "aws", "aws/tokyo", "aws-x", "db"}));

  std::vector<Host> hosts{make_host("a", "db"),  make_host("b"), make_host("c", "aws/tokyo"),
                          make_host("d", "aws"), make_host("e"), make_host("f", "aws-x")};
  // Hosts in the same group keep their order from the input, as b and e do here.
  EXPECT_EQ(aliases(order_hosts_by_group(hosts)), (Names{"b", "e", "d", "c", "f", "a"}));
}

TEST(HostSelector, DistinctGroupNamesInGroupOrder) {
  struct Case {
    std::vector<std::optional<std::string>> groups;
    Names expected;
  } cases[] = {
      {{"b", std::nullopt, "a/x", "a", "b"}, {"default", "a", "a/x", "b"}},
      {{"db", "aws-x", "aws/tokyo", std::nullopt, "aws"}, {"default", "aws", "aws/tokyo", "aws-x", "db"}},
      {{"aws-b", "aws/tokyo", "aws"}, {"aws", "aws/tokyo", "aws-b"}},
      // "default" heads the list even where its bytes would put it last.
      {{"zz", "prod", std::nullopt, "aws"}, {"default", "aws", "prod", "zz"}},
      {{std::nullopt}, {"default"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Host> hosts;
    for (const auto& group : c.groups) hosts.push_back(make_host("h" + std::to_string(hosts.size()), group));
    EXPECT_EQ(distinct_group_names(hosts), c.expected);
  }
}

TEST(HostSelector, StoreBackedLookupReadsTheFileEachTime) {
  TempDir tmp;
  HostStore store = open_host_store(DataDir{tmp.path()});
  auto none = resolve_host_selector(store, "@all");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no hosts in group or with tag 'all'");
  ASSERT_TRUE(add_host_record(store, make_host("web", "prod")));
  EXPECT_EQ(aliases(*resolve_host_selector(store, "@prod")), Names{"web"});
  EXPECT_EQ(find_host(store, "web")->alias, "web");

  // The header lacks a bracket, so the file no longer parses. The same handle found web a moment
  // ago; getting Io now, and not the old host, shows that the handle keeps no copy.
  tmp.write("hosts.toml", "[[hosts]\n");
  auto broken = find_host(store, "web");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::Io);
}

}  // namespace
}  // namespace pelk

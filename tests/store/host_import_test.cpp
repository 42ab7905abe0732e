/*
 * Exercises the import of hosts from an SSH configuration into the saved host list. The parsed
 * entries go to import_host_records, which sorts them into added and skipped ones, puts a jump
 * host before the hosts that use it and can run dry without saving. The tests share a fixture with
 * a fresh store and cover repeated imports, several imports at once and an entry that must stop
 * the whole import.
 */
#include "store/host_import.h"

#include <thread>

#include "store/host_operations.h"
#include "store/host_test_support.h"
#include "store/ssh_config_convert.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::adhoc_host;
using test::aliases;
using test::TempDir;
using Names = std::vector<std::string>;

// The order is deliberate: b jumps through a, which comes later, so a has to be moved ahead. The
// first hop of d is an address of its own and the second an alias, and c names a jump that cannot
// be resolved.
const std::string kConfig = R"(Host b
  ProxyJump a
Host a
  HostName a.example
Host c
  ProxyJump nowhere
Host d
  ProxyJump admin@gw:22, a
Host web
)";

class HostImportTest : public ::testing::Test {
 protected:
  TempDir tmp;
  HostStore store = open_host_store(DataDir{tmp.path()});
  std::vector<Host> entries = import_ssh_config_hosts(kConfig, tmp.path(), "me").value();
};

TEST_F(HostImportTest, JumpHostsFirstThenSkipsExistingAndUnknownJumps) {
  Host web;
  web.alias = "web";
  web.host = "saved";
  web.user = "u";
  ASSERT_TRUE(add_host_record(store, web));
  // The dry run comes first, on the same state as the real one, so that their two lists can be
  // compared below.
  auto dry = import_host_records(store, entries, true, adhoc_host);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(aliases(*list_saved_hosts(store)), Names{"web"});

  auto outcome = import_host_records(store, entries, false, adhoc_host);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->added, (Names{"a", "b", "d"}));
  EXPECT_EQ(outcome->skipped, (Names{"web (exists)", "c (jump 'nowhere' is neither a host nor user@host[:port])"}));
  EXPECT_EQ(dry->added, outcome->added);
  EXPECT_EQ(dry->skipped, outcome->skipped);
  auto saved = *list_saved_hosts(store);
  EXPECT_EQ(aliases(saved), (Names{"a", "b", "d", "web"}));
  // The list is sorted by alias, so index 3 is web. Its host is still "saved", which shows that an
  // import does not overwrite an existing entry.
  EXPECT_EQ(saved[3].host, "saved");
  EXPECT_EQ(saved[0].tags, Names{"imported"});

  auto again = import_host_records(store, entries, false, adhoc_host);
  EXPECT_TRUE(again->added.empty());
  // Now a, b, d and web exist already, and c still has no usable jump: five skipped entries.
  EXPECT_EQ(again->skipped.size(), 5u);
}

TEST_F(HostImportTest, ConcurrentImportsSaveEachAliasOnce) {
  constexpr int kImports = 6;
  std::vector<Result<HostImportOutcome>> outcomes(kImports);
  std::vector<std::thread> threads;
  for (int i = 0; i < kImports; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = import_host_records(store, entries, false, adhoc_host); });
  }
  for (auto& t : threads) t.join();
  Names added;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o) << o.error().message;
    // The lists of all imports are joined, so an alias that two of them claimed to have added
    // would appear twice.
    added.insert(added.end(), o->added.begin(), o->added.end());
  }
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (Names{"a", "b", "d", "web"}));
  EXPECT_EQ(aliases(*list_saved_hosts(store)), (Names{"a", "b", "d", "web"}));
}

TEST_F(HostImportTest, AHostileEntryFailsTheWholeImportBeforeWriting) {
  // Saving one entry first gives the hosts file some content, which the failed import must leave
  // byte for byte the same.
  ASSERT_TRUE(add_host_record(store, entries.back()));
  const std::string before = test::read_file(store.hosts_path);
  auto hostile = entries;
  // The line breaks would turn a user name into further configuration lines if it were written out
  // as it is. The other entries are valid, yet none of them may be saved.
  hostile[1].user = "root\nHost *\n  ProxyCommand sh -c evil";
  auto r = import_host_records(store, hostile, false, adhoc_host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Usage);
  EXPECT_EQ(test::read_file(store.hosts_path), before);
  EXPECT_FALSE(std::filesystem::exists(store.lock_path));
}

}  // namespace
}  // namespace pelk

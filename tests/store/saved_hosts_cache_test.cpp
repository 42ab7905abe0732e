/*
 * Checks that a cached snapshot of the saved hosts never lags behind the hosts file. One test
 * changes the file through the store's own operations, by rewriting it in place and by deleting
 * it, and takes a snapshot after each step. The other checks that two reads of an unchanged file
 * share one parsed object.
 */
#include "store/saved_hosts_cache.h"

#include <fstream>

#include "store/host_operations.h"
#include "store/host_selector.h"
#include "store/host_test_support.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::aliases;
using test::make_host;
using Names = std::vector<std::string>;

class SavedHostsCacheTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Built from tmp's path, so tmp must be declared before it: members are initialised in order of
  // declaration.
  HostStore store = open_host_store(DataDir{tmp.path()});

  Names snapshot() {
    auto saved = saved_hosts_snapshot(store);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    // On failure a placeholder name is returned, so the caller's comparison fails without
    // dereferencing an error result.
    return saved ? aliases(**saved) : Names{"<error>"};
  }
  // Rewrites the file in place (same inode), as an editor that saves without a rename does.
  void write_in_place(const std::string& text) {
    // Truncating through the existing path keeps the inode, so a cache that watched only the inode
    // number would miss this change.
    std::ofstream f(store.hosts_path, std::ios::in | std::ios::out | std::ios::trunc);
    f << text;
  }
};

// Each step changes the file the way a writer does and reads again at once: a stale copy shows.
TEST_F(SavedHostsCacheTest, EveryChangeOfTheFileIsSeenAtTheNextRead) {
  EXPECT_EQ(snapshot(), Names{});  // no file yet
  ASSERT_TRUE(add_host_record(store, make_host("web")));
  EXPECT_EQ(snapshot(), Names{"web"});
  ASSERT_TRUE(add_host_record(store, make_host("db")));
  // Hosts come back ordered by alias, so db stands before web although it was added later.
  EXPECT_EQ(snapshot(), (Names{"db", "web"}));
  ASSERT_TRUE(remove_host_record(store, "db"));
  EXPECT_EQ(snapshot(), Names{"web"});
  auto found = find_host(store, "web");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->alias, "web");

  write_in_place("[[hosts]]\nalias = \"edited\"\nhost = \"10.0.0.9\"\nuser = \"ops\"\n");
  EXPECT_EQ(snapshot(), Names{"edited"});
  EXPECT_FALSE(find_host(store, "web"));

  write_in_place("[[hosts]\nbroken");
  auto bad = saved_hosts_snapshot(store);
  // A file that no longer parses must give an error, not the last good list.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Io);
  EXPECT_EQ(bad.error().message.rfind(store.hosts_path.string() + ": ", 0), 0u) << bad.error().message;

  std::filesystem::remove(store.hosts_path);
  // Deleting the file must also clear the error from the broken text: a missing file reads as no
  // hosts.
  EXPECT_EQ(snapshot(), Names{});
}

TEST_F(SavedHostsCacheTest, AnUnchangedFileIsParsedOnceAndMatchesTheList) {
  for (const char* alias : {"a", "b", "c"}) ASSERT_TRUE(add_host_record(store, make_host(alias)));
  auto first = saved_hosts_snapshot(store);
  auto second = saved_hosts_snapshot(store);
  ASSERT_TRUE(first && second);
  // Equal addresses show that the second call handed out the first one's parsed list; equal
  // contents alone could come from parsing twice.
  EXPECT_EQ(first->get(), second->get());
  auto listed = list_saved_hosts(store);
  ASSERT_TRUE(listed);
  EXPECT_EQ(aliases(**first), aliases(*listed));
}

}  // namespace
}  // namespace pelk

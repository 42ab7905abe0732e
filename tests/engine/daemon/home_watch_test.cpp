// What makes a daemon's data folder lost: gone, another folder at its name, or its token file gone.
// Anything a client could have changed by mistake (another token in the file) keeps the daemon.
#include "engine/daemon/home_watch.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk {
namespace {

// Missing parent folders are made first, so writing the token file alone builds a whole home. An
// existing file is overwritten.
void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(HomeWatch, OnlyAFolderThatWentIsLost) {
  struct Case {
    const char* what;
    void (*change)(const DataDir& dir, const std::filesystem::path& aside);
    // An empty reason means the daemon stays.
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"unchanged", [](const DataDir&, const std::filesystem::path&) {}, std::nullopt},
      {"another token in the token file",
       [](const DataDir& dir, const std::filesystem::path&) { put(dir.daemon_token_path(), "y"); },
       std::nullopt},
      {"removed", [](const DataDir& dir, const std::filesystem::path&) { std::filesystem::remove_all(dir.root); },
       "is gone"},
      {"moved aside and made again",
       [](const DataDir& dir, const std::filesystem::path& aside) {
         // Renaming keeps the old folder alive under aside, so the new one cannot be given its
         // inode number.
         std::filesystem::rename(dir.root, aside / "home");
         std::filesystem::create_directories(dir.run_dir());
         // The same token goes back in, which leaves the folder itself as the only difference.
         put(dir.daemon_token_path(), "x");
       },
       "is another folder than the one this daemon started in"},
      {"replaced by a file",
       [](const DataDir& dir, const std::filesystem::path&) {
         std::filesystem::remove_all(dir.root);
         // Something exists at the name again, so the expected reason is not "is gone".
         put(dir.root, "");
       },
       "is another folder than the one this daemon started in"},
      {"its token file removed",
       [](const DataDir& dir, const std::filesystem::path&) { std::filesystem::remove(dir.daemon_token_path()); },
       "no longer holds this daemon's token file"},
      {"its run folder removed",
       [](const DataDir& dir, const std::filesystem::path&) { std::filesystem::remove_all(dir.run_dir()); },
       "no longer holds this daemon's token file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir parent;
    test::TempDir aside;
    // The home sits one level below the temporary folder, so a case can move or remove it without
    // touching its parent.
    DataDir dir{parent.path() / "home"};
    put(dir.daemon_token_path(), "x");
    // The mark has to be taken before the change, as it is what the later state is compared with.
    auto mark = mark_home(dir);
    ASSERT_TRUE(mark);
    c.change(dir, aside.path());
    EXPECT_EQ(home_lost_reason(dir, *mark), c.reason);
  }
  // A home that does not exist yields no mark.
  EXPECT_EQ(mark_home(DataDir{test::TempDir().path() / "missing"}), std::nullopt);
}

}  // namespace
}  // namespace pelk

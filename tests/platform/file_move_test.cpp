/*
 * Checks two ways to rename a file: move_file works by name, while HeldFile opens the source first
 * and later renames what it opened. Both hand back a failure that is empty on success, so
 * `!failed` means the file was moved. The tables try free and occupied targets with and without
 * replace, and after a refusal they check that the target still has its old content.
 */
#include "platform/file_move.h"
#include "platform/held_file.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(FileMove, ReplacesOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool target_exists;
    bool replace;
    bool moved;
  };
  const Case cases[] = {
      {"to a free name", false, false, true},
      {"to a free name, replace allowed", false, true, true},
      {"onto a file, replace allowed", true, true, true},
      {"onto a file, no replace", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write(dir / "from", "new");
    if (c.target_exists) write(dir / "to", "old");
    auto failed = move_file(dir / "from", dir / "to", c.replace);
    EXPECT_EQ(!failed, c.moved);
    if (c.moved) {
      EXPECT_EQ(test::read_file(dir / "to"), "new");
      EXPECT_FALSE(fs::exists(dir / "from"));
    } else {
      ASSERT_TRUE(failed);
      // busy is a flag of its own beside the failure: an occupied target, a missing source and a
      // source changed since the open all have to leave it false.
      EXPECT_FALSE(failed->busy);
      EXPECT_FALSE(failed->text.empty());
      EXPECT_EQ(test::read_file(dir / "to"), "old");
      EXPECT_EQ(test::read_file(dir / "from"), "new");
    }
  }
}

TEST(FileMove, AMissingSourceIsNotBusy) {
  test::TempDir dir;
  auto failed = move_file(dir / "absent", dir / "to", true);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->busy);
  EXPECT_FALSE(fs::exists(dir / "to"));
}

// A held file is renamed by what was opened: a write to it or another file under its name after
// the open never reaches the new name, which holds either the file as it was read or what it held
// before (Windows keeps the writer out; here the rename finds the change and refuses).
TEST(HeldFile, TheRenameMovesTheFileAsItWasOpened) {
  struct Case {
    const char* name;
    bool target_exists;
    bool replace;
    // Runs between the open and the rename, with the path of the held file.
    std::function<void(const fs::path& held)> meanwhile;
    bool renamed;
  };
  const Case cases[] = {
      {"to a free name", false, false, [](const fs::path&) {}, true},
      {"onto a file, replace allowed", true, true, [](const fs::path&) {}, true},
      {"onto a file, no replace", true, false, [](const fs::path&) {}, false},
      {"written after the open", true, true, [](const fs::path& p) { write(p, "rewritten"); }, false},
      {"another file under its name",
       true,
       true,
       [](const fs::path& p) {
         // The other file holds the same text, "new", as the one that was opened. Comparing
         // content would therefore let it through; only the file's identity gives the swap away.
         write(p.parent_path() / "other", "new");
         fs::rename(p.parent_path() / "other", p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write(dir / "from", "new");
    if (c.target_exists) write(dir / "to", "old");
    auto held = HeldFile::open(dir / "from");
    ASSERT_TRUE(held) << held.error().message;
    c.meanwhile(dir / "from");
    auto failed = held->rename_to(dir / "to", c.replace);
    EXPECT_EQ(!failed, c.renamed) << (failed ? failed->text : "renamed");
    if (c.renamed) {
      EXPECT_EQ(test::read_file(dir / "to"), "new");
      // The held object follows its file: path() gives the new name after a rename and keeps the
      // old one after a refusal.
      EXPECT_EQ(held->path(), dir / "to");
      EXPECT_FALSE(fs::exists(dir / "from"));
    } else {
      ASSERT_TRUE(failed);
      EXPECT_FALSE(failed->busy);
      EXPECT_EQ(test::read_file(dir / "to"), "old");
      EXPECT_EQ(held->path(), dir / "from");
    }
  }
}

TEST(HeldFile, ALinkAtTheNameIsNotHeld) {
  test::TempDir dir;
  write(dir / "real", "x");
  fs::create_symlink(dir / "real", dir / "link");
  // The link leads to a readable regular file, so the refusal must come from looking at the name
  // itself and not at what it resolves to.
  EXPECT_FALSE(HeldFile::open(dir / "link"));
  EXPECT_FALSE(HeldFile::open(dir / "absent"));
}

}  // namespace
}  // namespace pelk

#include "platform/file_move.h"

#include <fstream>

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

}  // namespace
}  // namespace pelk

// The copy engine's path and pattern texts.
#include "engine/transfer/copy_paths.h"

#include <gtest/gtest.h>

namespace pelk::transfer {
namespace {

TEST(CopyPaths, JoinParentBaseAndPart) {
  EXPECT_EQ(join_path("/", "x"), "/x");
  EXPECT_EQ(join_path(".", "x"), "x");
  EXPECT_EQ(join_path("a//", "x"), "a/x");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("a"), ".");
  EXPECT_EQ(parent_path("a/b/"), "a");
  EXPECT_EQ(base_name("a/b/"), "b");
  EXPECT_EQ(base_name("C:\\dir\\f.txt"), "f.txt");
  EXPECT_EQ(part_path("/srv/a.txt"), "/srv/.a.txt.pelk-part");
  EXPECT_EQ(part_path("a.txt"), ".a.txt.pelk-part");
  EXPECT_EQ(remote_open_path(""), ".");
  EXPECT_EQ(remote_open_path("~"), ".");
  EXPECT_EQ(remote_open_path("~/x"), "x");
  EXPECT_TRUE(is_contents_only("app/."));
  EXPECT_FALSE(is_contents_only("app/.x"));
}

TEST(CopyPaths, OnlyPlainSegmentsMayComeFromAListing) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {{"a.txt", true}, {"..", false}, {".", false},     {"", false},
                        {"a/b", false},  {"/etc", false}, {std::string("a\0b", 3), false}, {"..a", true}};
  for (const auto& c : cases) EXPECT_EQ(is_plain_segment(c.name), c.plain) << c.name;
}

TEST(CopyPaths, ExcludePatterns) {
  struct Case {
    std::string pattern;
    std::string rel;
    bool is_dir;
    bool excluded;
  };
  const Case cases[] = {
      {"dir/", "x/dir", true, true},    {"dir/", "dir", false, false}, {"/x", "x", false, true},
      {"/x", "a/x", false, false},      {"*.log", "a/b/c.log", false, true}, {"**/x", "x", false, true},
      {"**/x", "a/x", false, true},     {"a/*", "a/b", false, true},   {"a/*", "a/b/c", false, false},
      {"a/**", "a/b/c", false, true},   {"build/out", "p/build/out", true, true}, {"?", "/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_excluded({c.pattern}, c.rel, c.is_dir), c.excluded) << c.pattern << " " << c.rel;
  }
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("", ""));
  EXPECT_FALSE(glob_match("?", "/"));
}

TEST(CopyPaths, TreeDigestAndChangedList) {
  // sha256 of the empty text.
  EXPECT_EQ(tree_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  CopyResult result;
  std::vector<std::string> lines(51, "+ x");
  keep_first_changed(result, lines);
  EXPECT_EQ(result.changed.size(), 50u);
  EXPECT_EQ(result.changed_more, 1u);
}

}  // namespace
}  // namespace pelk::transfer

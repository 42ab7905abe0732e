// Partial names of one copy run and when a run that left one is over.
#include "engine/transfer/run_parts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/transfer/copy_paths.h"

namespace pelk::transfer {
namespace {

// Each run's name is its own, stays a legal file name however long the destination's is, and
// reads back as that run's mark between the name's start and the suffix.
TEST(RunParts, EachRunNamesItsPartialFileApartWithinAFileNamesLength) {
  const RunMark one;
  const RunMark two;
  ASSERT_NE(one.text(), two.text());
  EXPECT_EQ(one.text().find('~'), std::string::npos);
  const std::string e_acute = "\xC3\xA9";
  for (const std::string& name : {std::string("a.txt"), std::string(180, 'a'), std::string(255, 'b'),
                                  std::string(159, 'c') + e_acute + std::string(90, 'c')}) {
    SCOPED_TRACE(name.size());
    const std::string path = run_part_path(PathRule::Posix, "/srv/" + name, one.text());
    ASSERT_TRUE(path.starts_with("/srv/.")) << path;
    const std::string file = path.substr(5);
    EXPECT_LE(file.size(), 255u);
    EXPECT_NE(path, run_part_path(PathRule::Posix, "/srv/" + name, two.text()));
    EXPECT_NE(path, part_path("/srv/" + name));
    const std::string prefix = run_part_prefix(name);
    ASSERT_TRUE(file.starts_with(prefix)) << file;
    ASSERT_TRUE(file.ends_with(".pelk-part")) << file;
    EXPECT_EQ(file.substr(prefix.size(), file.size() - prefix.size() - 10), one.text());
  }
  EXPECT_EQ(run_part_path(PathRule::Windows, "C:\\w\\a.txt", "m"), "C:\\w\\.a.txt~m.pelk-part");
  EXPECT_EQ(run_part_path(PathRule::Posix, "a.txt", "m"), ".a.txt~m.pelk-part");
}

// A run of this process is over once its mark is gone, one of a process that ended is over, and
// one of another machine or one that does not read is never taken for over.
TEST(RunParts, ARunIsOverOnlyWhenItsOwnerProvablyIs) {
  const RunMark live;
  std::string ended;
  {
    const RunMark gone;
    ended = gone.text();
    EXPECT_FALSE(run_is_over(ended));
  }
  EXPECT_FALSE(run_is_over(live.text()));
  EXPECT_TRUE(run_is_over(ended));
  const std::string machine = live.text().substr(0, 8);
  // Process ids past the system's range never run.
  EXPECT_TRUE(run_is_over(fmt::format("{}-4294967290-5-abcdefgh", machine)));
  std::string other = machine;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(run_is_over(fmt::format("{}-4294967290-5-abcdefgh", other)));
  EXPECT_FALSE(run_is_over(fmt::format("{}-12-5", machine)));
  EXPECT_FALSE(run_is_over(fmt::format("{}-x-5-abcdefgh", machine)));
  EXPECT_FALSE(run_is_over(""));
}

}  // namespace
}  // namespace pelk::transfer

#include "platform/executable_path.h"

namespace pelk {
namespace {

TEST(ExecutablePath, NamesThisTestProgram) {
  auto exe = locate_executable();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "pelk_platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

}  // namespace
}  // namespace pelk

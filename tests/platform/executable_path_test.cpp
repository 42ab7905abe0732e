#include "platform/executable_path.h"

#include "support/temp_dir.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, NamesThisTestProgram) {
  auto exe = locate_executable();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "pelk_platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

// The path the system reports, and the program it stands for: without the verbatim prefix, and for
// a program in a "deps" folder the one of its name (or its dashed name) in the folder above.
TEST(ExecutablePath, AReportedPathIsSettledToTheProgramItStandsFor) {
  test::TempDir tmp("pelk-exe");
  tmp.write("deps/pelk_cli", "x");
  tmp.write("pelk_cli", "x");
  tmp.write("deps/other_tool", "x");
  tmp.write("other-tool", "x");
  tmp.write("deps/lonely", "x");
  tmp.write("deps/named_dir", "x");
  fs::create_directories(tmp / "named_dir");
  tmp.write("deps/\xff_bad", "x");
  tmp.write("\xff_bad", "x");
  tmp.write("bin/pelk_cli", "x");
  struct Case {
    const char* name;
    fs::path reported;
    fs::path settled;
  };
  const Case cases[] = {
      {"a program in deps with its name above", tmp / "deps" / "pelk_cli", tmp / "pelk_cli"},
      {"with its dashed name above", tmp / "deps" / "other_tool", tmp / "other-tool"},
      {"nothing of its name above", tmp / "deps" / "lonely", tmp / "deps" / "lonely"},
      {"a folder of its name above is no program", tmp / "deps" / "named_dir", tmp / "deps" / "named_dir"},
      {"a name that is not UTF-8", tmp / "deps" / "\xff_bad", tmp / "deps" / "\xff_bad"},
      {"another folder", tmp / "bin" / "pelk_cli", tmp / "bin" / "pelk_cli"},
      {"the verbatim prefix", fs::path("\\\\?\\C:\\Tools\\pelk.exe"), fs::path("C:\\Tools\\pelk.exe")},
      {"a verbatim UNC path", fs::path("\\\\?\\UNC\\server\\share\\pelk.exe"),
       fs::path("\\\\?\\UNC\\server\\share\\pelk.exe")},
  };
  for (const auto& c : cases) EXPECT_EQ(settle_program_path(c.reported), c.settled) << c.name;
}

}  // namespace
}  // namespace pelk

#include "engine/daemon/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/channel/build_version.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_build_stamp("555");
    std::filesystem::create_directories(dir.run_dir());
    ::chmod(program.c_str(), 0755);
  }
  std::filesystem::path staged() const { return dir.run_dir() / "pelk-daemon-555"; }

  test::TempDir home;
  test::TempDir install;
  DataDir dir{home.path()};
  std::filesystem::path program = install.write("pelk", "#!/bin/sh\necho program\n");
};

TEST_F(StageTest, CopiesOnceAndCleansOtherBuilds) {
  home.write("run/pelk-daemon-444", "old build");
  home.write("run/pelk-daemon-555.123.tmp", "interrupted copy");
  home.write("run/daemon.log", "kept");
  auto path = stage_daemon_executable(dir, program);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, staged());
  EXPECT_EQ(test::read_file(staged()), test::read_file(program));
  struct stat st {};
  ASSERT_EQ(::stat(staged().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir.run_dir() / "pelk-daemon-444"));
  EXPECT_FALSE(std::filesystem::exists(dir.run_dir() / "pelk-daemon-555.123.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir.daemon_log_path()));

  // A second launch of the same build keeps the copy it finds.
  ASSERT_EQ(::stat(staged().c_str(), &st), 0);
  auto inode = st.st_ino;
  ASSERT_TRUE(stage_daemon_executable(dir, program));
  ASSERT_EQ(::stat(staged().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
}

TEST_F(StageTest, ReplacesACopyItCannotTrust) {
  struct Case {
    const char* name;
    void (*spoil)(const std::filesystem::path& staged, const std::filesystem::path& elsewhere);
  };
  const Case cases[] = {
      {"other content of the same size",
       [](auto& staged, auto&) {
         std::string text = test::read_file(staged);
         text[text.size() - 2] = 'X';
         std::filesystem::remove(staged);
         test::TempDir t;
         std::filesystem::copy_file(t.write("f", text), staged);
         ::chmod(staged.c_str(), 0700);
       }},
      {"writable by others", [](auto& staged, auto&) { ::chmod(staged.c_str(), 0777); }},
      {"a link to another program",
       [](auto& staged, auto& elsewhere) {
         std::filesystem::remove(staged);
         std::filesystem::create_symlink(elsewhere, staged);
       }},
  };
  auto elsewhere = install.write("other", "#!/bin/sh\necho other\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stage_daemon_executable(dir, program));
    c.spoil(staged(), elsewhere);
    auto path = stage_daemon_executable(dir, program);
    ASSERT_TRUE(path) << path.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(staged().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(test::read_file(staged()), test::read_file(program));
  }
}

TEST_F(StageTest, AMissingProgramIsAnError) {
  auto path = stage_daemon_executable(dir, install / "missing");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().code, ErrorCode::Io);
  EXPECT_TRUE(path.error().message.starts_with("copy daemon executable: ")) << path.error().message;
}

}  // namespace
}  // namespace pelk

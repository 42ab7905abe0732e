// Starting a daemon: it runs the installed program itself, and the copies earlier builds staged
// in the run folder go.
#include "engine/daemon/launch.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk {
namespace {

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir.run_dir()); }

  test::TempDir home;
  test::TempDir install;
  DataDir dir{home.path()};
};

TEST_F(LaunchTest, StagedCopiesOfEarlierBuildsGoAndNothingIsCopied) {
  home.write("run/pelk-daemon-444", "old build");
  home.write("run/pelk-daemon-555", "an earlier copy of this build");
  home.write("run/pelk-daemon-555.123.tmp", "interrupted copy");
  home.write("run/daemon.log", "kept");
  home.write("run/daemon.token", "kept");
  const auto marker = install.path() / "started";
  auto program = install.write("pelk", "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
  ::chmod(program.c_str(), 0755);

  ASSERT_TRUE(launch_daemon(dir, program));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.run_dir())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"daemon.log", "daemon.token"}));
  // The installed file itself was started, with this data folder.
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker).ends_with("\n"); }));
  EXPECT_EQ(test::read_file(marker), "--home " + dir.root.string() + " daemon run\n");
}

TEST_F(LaunchTest, AMissingProgramIsADaemonError) {
  auto started = launch_daemon(dir, install.path() / "missing");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ErrorCode::Daemon);
  EXPECT_TRUE(started.error().message.starts_with("cannot start daemon: ")) << started.error().message;
}

}  // namespace
}  // namespace pelk

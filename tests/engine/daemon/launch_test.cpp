// Starting a daemon: it runs a copy of the program staged for its build in the run folder, and the
// copies other builds staged there go.
#include "engine/daemon/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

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

std::vector<std::string> run_folder_names(const DataDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.run_dir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The daemon runs this build's copy of the program, made once; copies of other builds and
// interrupted copies go, whatever their build.
TEST_F(LaunchTest, TheDaemonRunsThisBuildsStagedCopy) {
  home.write("run/pelk-daemon-444.exe", "old build");
  home.write("run/pelk-daemon-555.exe.123.tmp", "interrupted copy");
  home.write("run/daemon.log", "kept");
  home.write("run/daemon.token", "kept");
  const auto marker = install.path() / "started";
  const std::string script = "#!/bin/sh\necho \"$0 $@ $PELK_INSTALL_DIR\" > '" + marker.string() + "'\n";
  auto program = install.write("pelk", script);
  ::chmod(program.c_str(), 0755);

  ASSERT_TRUE(launch_daemon(dir, program));
  const auto staged = dir.run_dir() / staged_daemon_name();
  EXPECT_EQ(run_folder_names(dir), (std::vector<std::string>{"daemon.log", "daemon.token", staged_daemon_name()}));
  EXPECT_EQ(test::read_file(staged), script);
  // The copy was started, with this data folder, told where the installed program lives.
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker).ends_with("\n"); }));
  EXPECT_EQ(test::read_file(marker),
            staged.string() + " --home " + dir.root.string() + " daemon run " + install.path().string() + "\n");

  // A second launch of the same build copies nothing: what stands is used as it is.
  std::filesystem::remove(marker);
  ::chmod(staged.c_str(), 0755);
  install.write("pelk", "#!/bin/sh\nexit 1\n");
  ASSERT_TRUE(launch_daemon(dir, program));
  EXPECT_EQ(test::read_file(staged), script);
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker).ends_with("\n"); }));
}

TEST_F(LaunchTest, AMissingProgramCannotBeCopied) {
  const auto missing = install.path() / "missing";
  auto started = launch_daemon(dir, missing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ErrorCode::Io);
  EXPECT_TRUE(started.error().message.starts_with("copy daemon executable: " + missing.string() + " to "))
      << started.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(dir.run_dir()));  // no temporary left
}

}  // namespace
}  // namespace pelk

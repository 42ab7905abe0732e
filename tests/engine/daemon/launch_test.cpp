// Starting a daemon: it runs a copy of the program staged for its build in the run folder, and the
// copies other builds staged there go.
#include "engine/daemon/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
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
  // Beside the copy, what the check before each start compares it with.
  EXPECT_EQ(run_folder_names(dir), (std::vector<std::string>{"daemon.log", "daemon.token", staged_daemon_name(),
                                                             "staged-program.json"}));
  EXPECT_EQ(test::read_file(staged), script);
  // The copy was started, with this data folder, told where the installed program lives.
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker).ends_with("\n"); }));
  EXPECT_EQ(test::read_file(marker),
            staged.string() + " --home " + dir.root.string() + " daemon run " + install.path().string() + "\n");

  // A second launch of the same build copies nothing: the copy that stands is the program.
  std::filesystem::remove(marker);
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first_copy = inode(staged);
  ASSERT_TRUE(launch_daemon(dir, program));
  EXPECT_EQ(inode(staged), first_copy);
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker).ends_with("\n"); }));
  EXPECT_EQ(test::read_file(dir.daemon_log_path()), "kept");

  // A program replaced under the same build is what the next daemon runs: the copy follows it.
  std::filesystem::remove(marker);
  const std::string replaced = "#!/bin/sh\necho replaced > '" + marker.string() + "'\n";
  install.write("pelk", replaced);
  ASSERT_TRUE(launch_daemon(dir, program));
  EXPECT_EQ(test::read_file(staged), replaced);
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker) == "replaced\n"; }));
}

TEST_F(LaunchTest, AMissingProgramCannotBeCopied) {
  const auto missing = install.path() / "missing";
  auto started = launch_daemon(dir, missing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ErrorCode::Io);
  EXPECT_EQ(started.error().message, "copy daemon executable: " + missing.string() + " to " +
                                         (dir.run_dir() / staged_daemon_name()).string() + ": No such file or directory");
  EXPECT_EQ(started.error().hint, std::nullopt);  // nothing to say of room: the disk has plenty
  EXPECT_TRUE(std::filesystem::is_empty(dir.run_dir()));  // no temporary left
}

// A copy that cannot be run under the staged name (what a crash between an unflushed copy and its
// rename leaves) would refuse every start after it: it is made anew, and the daemon starts.
TEST_F(LaunchTest, AStagedCopyThatCannotStartIsStagedAgain) {
  const auto marker = install.path() / "started";
  const std::string script = "#!/bin/sh\necho started > '" + marker.string() + "'\n";
  auto program = install.write("pelk", script);
  ::chmod(program.c_str(), 0755);
  struct Case {
    std::string what;
    std::string staged;
    mode_t mode;
  };
  const Case cases[] = {
      {"empty, as a crash before the copy was flushed leaves it", "", 0755},
      {"whole in size but not runnable", std::string(script.size(), 'x'), 0644},
  };
  const auto staged = dir.run_dir() / staged_daemon_name();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(marker);
    home.write("run/" + staged_daemon_name(), c.staged);
    ::chmod(staged.c_str(), c.mode);
    auto started = launch_daemon(dir, program);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(test::read_file(staged), script);
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(marker) == "started\n"; }));
    EXPECT_EQ(run_folder_names(dir),
              (std::vector<std::string>{"daemon.log", staged_daemon_name(), "staged-program.json"}));
    EXPECT_NE(test::read_file(dir.daemon_log_path()).find(staged.string() + " is not the program's copy ("),
              std::string::npos);
  }
}

// What a staged copy damaged since it was made holds (cut short, another file, a folder) never
// starts: the copy is checked against the program before each start and made anew when it is not
// the program, the folder moved aside, and daemon.log says so. Launches at once all start whole
// copies.
TEST_F(LaunchTest, ADamagedStagedCopyIsStagedAgainBeforeItStarts) {
  const auto marks = install.path() / "marks";
  std::filesystem::create_directories(marks);
  // Longer than 4 KiB, so that its first 4 KiB are a copy cut short.
  const std::string script = "#!/bin/sh\ntouch '" + marks.string() + "'/$$\nexit 0\n" + std::string(8192, '#') + "\n";
  auto program = install.write("pelk", script);
  ::chmod(program.c_str(), 0755);
  std::string other = script;
  other[other.size() - 2] = '%';  // another build: the same size, other bytes
  struct Case {
    std::string what;
    std::string staged;  // its content, unless a folder
    bool folder;
    int launches;
  };
  const Case cases[] = {
      {"its first 4 KiB", script.substr(0, 4096), false, 1},
      {"a script that exits 1", "#!/bin/sh\nexit 1\n", false, 1},
      {"an empty file", "", false, 1},
      {"a copy of another build", other, false, 1},
      {"a folder", "", true, 1},
      {"its first 4 KiB, 8 launches at once", script.substr(0, 4096), false, 8},
      {"a folder, 8 launches at once", "", true, 8},
  };
  const auto staged = dir.run_dir() / staged_daemon_name();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = [&] {
      return static_cast<int>(std::distance(std::filesystem::directory_iterator(marks), {}));
    };
    // A copy that started once (and is known to be the program), then damaged.
    std::filesystem::remove_all(marks);
    std::filesystem::create_directories(marks);
    ASSERT_TRUE(launch_daemon(dir, program));
    ASSERT_TRUE(test::wait_until([&] { return started() == 1; }));
    std::filesystem::remove_all(marks);
    std::filesystem::create_directories(marks);
    std::filesystem::remove(dir.daemon_log_path());
    std::filesystem::remove(staged);
    if (c.folder) {
      home.write("run/" + staged_daemon_name() + "/inside", "kept " + std::to_string(n));
    } else {
      home.write("run/" + staged_daemon_name(), c.staged);
      ::chmod(staged.c_str(), 0755);
    }
    std::vector<Result<std::uint64_t>> results(c.launches, fail(ErrorCode::Internal, "not run"));
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < c.launches; ++i) threads.emplace_back([&, i] { results[i] = launch_daemon(dir, program); });
    }
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
    EXPECT_EQ(test::read_file(staged), script);
    EXPECT_TRUE(test::wait_until([&] { return started() == c.launches; })) << started();
    const std::string log = test::read_file(dir.daemon_log_path());
    if (c.folder) {
      EXPECT_NE(log.find(staged.string() + " was a folder, not the program's copy: moved aside to "), std::string::npos)
          << log;
      bool kept = false;
      for (const auto& entry : std::filesystem::directory_iterator(dir.run_dir())) {
        kept = kept || test::read_file(entry.path() / "inside") == "kept " + std::to_string(n);
      }
      EXPECT_TRUE(kept) << "what the folder held is moved aside, not deleted";
    } else {
      EXPECT_NE(log.find(staged.string() + " is not the program's copy ("), std::string::npos) << log;
    }
    ++n;
  }
}

// Calls served together by one process (the MCP server) may all find no daemon and launch at once:
// each starts a whole copy, never one another call is still writing.
TEST_F(LaunchTest, LaunchesAtOnceInOneProcessEachStartAWholeCopy) {
  const auto marks = install.path() / "marks";
  std::filesystem::create_directories(marks);
  // Large enough that a copy takes a while, so the launches overlap.
  std::string script = "#!/bin/sh\ntouch '" + marks.string() + "'/$$\nexit 0\n";
  const std::string padding(8 << 20, '#');
  script += padding + "\n";
  auto program = install.write("pelk", script);
  ::chmod(program.c_str(), 0755);
  constexpr int kLaunches = 8;
  std::vector<Result<std::uint64_t>> results(kLaunches, fail(ErrorCode::Internal, "not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kLaunches; ++i) threads.emplace_back([&, i] { results[i] = launch_daemon(dir, program); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(test::read_file(dir.run_dir() / staged_daemon_name()), script);
  EXPECT_EQ(run_folder_names(dir), (std::vector<std::string>{staged_daemon_name(), "staged-program.json"}));
  EXPECT_TRUE(test::wait_until([&] {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(marks), {})) == kLaunches;
  }));
}

}  // namespace
}  // namespace pelk

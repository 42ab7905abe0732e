/*
 * Appends daemon log entries and reads file tails in temporary folders, then compares the bytes on
 * disk. The append tests share a fixture that makes the run folder first, since appending does not
 * create it. The tail tests use plain files and ask for their last lines by count.
 */
#include "engine/daemon_log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk {
namespace {

struct DaemonLogTest : ::testing::Test {
  // Must stay above dir, whose initializer reads its path.
  test::TempDir home;
  DataDir dir{home.path()};
  void SetUp() override { std::filesystem::create_directories(dir.run_dir()); }
};

TEST_F(DaemonLogTest, AppendsOneStampedLinePerEntry) {
  append_daemon_log(dir, "daemon started");
  append_daemon_log(dir, "daemon stopped");
  std::string text = test::read_file(dir.daemon_log_path());
  auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string first = text.substr(0, first_end);
  // "{RFC 3339 local with milliseconds} [{pid}] {message}"
  EXPECT_EQ(first.substr(first.find(' ')), fmt::format(" [{}] daemon started", ::getpid()));
  EXPECT_EQ(first[23], '+');  // 2026-01-02T03:04:05.678+01:00
  EXPECT_TRUE(text.ends_with(fmt::format(" [{}] daemon stopped\n", ::getpid())));
}

TEST_F(DaemonLogTest, RotatesOnlyAboveTheLimit) {
  // The size is judged before the write: a file of exactly kDaemonLogRotateAbove bytes still takes
  // "one", which pushes it over, so "two" finds it too large and "one" leaves with the old file.
  const std::string at_limit(kDaemonLogRotateAbove, 'x');
  test::TempDir scratch;
  std::filesystem::copy_file(scratch.write("f", at_limit), dir.daemon_log_path());
  append_daemon_log(dir, "one");
  EXPECT_FALSE(std::filesystem::exists(dir.run_dir() / "daemon.log.1"));
  append_daemon_log(dir, "two");  // now above the limit: this line starts a fresh file
  EXPECT_TRUE(std::filesystem::exists(dir.run_dir() / "daemon.log.1"));
  std::string fresh = test::read_file(dir.daemon_log_path());
  EXPECT_TRUE(fresh.ends_with("two\n"));
  EXPECT_EQ(fresh.find("one"), std::string::npos);
}

TEST_F(DaemonLogTest, AnUnwritableFolderIsNoError) {
  std::filesystem::remove_all(dir.run_dir());
  append_daemon_log(dir, "lost");
  EXPECT_FALSE(std::filesystem::exists(dir.daemon_log_path()));
}

TEST(ReadLastLines, GivesTheTail) {
  test::TempDir d;
  auto ended = d.write("ended", "a\nb\nc\n");
  auto open_end = d.write("open", "a\nb\nc");
  struct Case {
    std::filesystem::path path;
    std::uint64_t n;
    std::string want;
  };
  // A final newline ends the last line and opens no empty one, so 2 gives b and c either way. Zero
  // lines succeed even for a missing file; one line from it fails below.
  const Case cases[] = {
      {ended, 2, "b\nc\n"}, {open_end, 2, "b\nc"}, {ended, 10, "a\nb\nc\n"}, {ended, 1, "c\n"}, {ended, 0, ""},
      {d / "missing", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = read_last_lines(c.path, c.n);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want) << c.path << " " << c.n;
  }
  EXPECT_FALSE(read_last_lines(d / "missing", 1));

  // Across the 64 KiB blocks read backwards.
  std::string many;
  // About 209 KB, so more than three blocks: 3 lines fit in the last one, while 20000 need all of
  // them joined in order.
  for (int i = 0; i < 20000; ++i) many += fmt::format("line {}\n", i);
  auto big = d.write("big", many);
  auto tail = read_last_lines(big, 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "line 19997\nline 19998\nline 19999\n");
  auto whole = read_last_lines(big, 20000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, many);
}

}  // namespace
}  // namespace pelk

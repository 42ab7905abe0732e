/*
 * Runs copy_file_exclusive and create_private_folders on real files, with a new TempDir for each
 * test, and checks the outcome through lstat and by reading the content back. A copy can end in
 * three ways: a new file, a success marked existed because the name is taken, or an error. The
 * tests settle which source and target lead to which ending and what is then on disk.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::read_file;
using test::TempDir;

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

TEST(FileCopy, KeepsContentPermissionBitsAndModificationTimeButNoSetIdBits) {
  TempDir tmp;
  struct Case {
    mode_t mode;
    mode_t expected;
  };
  // Only the last case carries a set-user-ID bit: the check masks with 07777, which keeps that bit
  // visible, so 04755 has to come out as 0755 while the plain modes pass unchanged.
  const Case cases[] = {{0600, 0600}, {0640, 0640}, {0755, 0755}, {04755, 0755}};
  for (const auto& c : cases) {
    auto from = tmp.write("src", "key material\n");
    chmod(from.c_str(), c.mode);
    // The first entry is the access time, the second the modification time; its odd nanoseconds
    // expose a copy that keeps whole seconds only.
    const timespec times[2] = {{1000, 0}, {1700000000, 123456789}};
    utimensat(AT_FDCWD, from.c_str(), times, 0);
    auto to = tmp / "dst";
    // All cases share one folder, so without this the second copy would find the first one's
    // target and report existed.
    std::filesystem::remove(to);

    auto copied = copy_file_exclusive(from, to);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_FALSE(copied->existed);
    EXPECT_EQ(read_file(to), "key material\n");
    auto st = stat_of(to);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode;
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  }
  // Only the one destination: no temporary sibling stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 2);
}

TEST(FileCopy, NeverReplacesWhatCarriesTheName) {
  TempDir tmp;
  auto from = tmp.write("src", "new");
  auto file = tmp.write("file", "mine");
  // The link points at nothing, so a check that follows links would take the name for free and
  // create "nowhere" through it.
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  for (const auto& to : {file, tmp / "dangling"}) {
    auto copied = copy_file_exclusive(from, to);
    ASSERT_TRUE(copied) << to;
    EXPECT_TRUE(copied->existed) << to;
  }
  EXPECT_EQ(read_file(file), "mine");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
}

TEST(FileCopy, RefusesLinksAndSpecialFilesWithoutWaiting) {
  TempDir tmp;
  auto outside = tmp.write("outside/secret", "not ours to copy");
  std::filesystem::create_directory(tmp / "tree");
  std::filesystem::create_symlink(outside, tmp / "tree" / "link");
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here.
  ASSERT_EQ(mkfifo((tmp / "tree" / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo"}) {
    auto to = tmp / (std::string(name) + ".copy");
    auto copied = copy_file_exclusive(tmp / "tree" / name, to);
    EXPECT_FALSE(copied) << name;
    EXPECT_FALSE(std::filesystem::exists(to)) << name;
  }
  auto missing = copy_file_exclusive(tmp / "none", tmp / "none.copy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::Io);
}

TEST(FileCopy, PrivateFoldersAreMadeWithTheirParents) {
  TempDir tmp;
  auto deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(create_private_folders(deep));
  for (const auto& p : {tmp / "a", tmp / "a" / "b", deep}) EXPECT_EQ(stat_of(p).st_mode & 0777, 0700u) << p;
  ASSERT_TRUE(create_private_folders(deep));  // already there

  auto file = tmp.write("plain", "x");
  auto blocked = create_private_folders(file / "below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::Io);
}

}  // namespace
}  // namespace pelk

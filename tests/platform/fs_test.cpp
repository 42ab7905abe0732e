/*
 * Covers the functions that write small private files: replacing a whole file, creating or
 * publishing a new one, appending, and tightening permissions. Each test looks at the content, the
 * mode bits and the number of entries in the folder, since a leftover temporary file shows up only
 * in that count. The error texts are checked too: a failed write names the file being written,
 * which for a replacement is the temporary one, while a failed rename names the target.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::read_file;
using test::TempDir;

// Uses lstat, so a link would report its own mode and not that of its target. If the path is
// missing, the zeroed struct yields 0, which none of the tests expects.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicWrite, ReplacesWholeFileOwnerOnlyAndLeavesNoTemporary) {
  TempDir tmp;
  auto target = tmp.write("hosts.toml", "old");
  // Starting from 0644 shows that the mode is not taken over from the old file: the replacement
  // has to come out as 0600.
  chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(AtomicWrite, TemporaryNamesAreUniquePerWriteAndKeepTheWholeName) {
  auto a = atomic_temp_path("/d/config.toml");
  auto b = atomic_temp_path("/d/config.toml");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.filename().string().starts_with("config.toml.tmp" + std::to_string(getpid()) + "."));
  // The leading dot belongs to the name: treating ".profile" as a bare extension would lose it.
  EXPECT_TRUE(atomic_temp_path("/d/.profile").filename().string().starts_with(".profile.tmp"));
}

// The temporary file of one write: the target's name, ".tmp", this process's id and a counter.
bool names_a_temporary_of(const std::string& message, const std::filesystem::path& target, std::string_view why) {
  const std::string lead = "write " + target.string() + ".tmp" + std::to_string(getpid()) + ".";
  if (!message.starts_with(lead) || !message.ends_with(std::string(": ") + std::string(why))) return false;
  // What remains between the lead and the reason is the counter; the 2 stands for the ": ". For
  // "write /d/x.tmp42.7: No space left on device" that is 43 - 17 - 23 - 2 = 1 character, "7".
  const std::string counter = message.substr(lead.size(), message.size() - lead.size() - why.size() - 2);
  // The empty check is needed because find_first_not_of also returns npos for an empty string.
  return !counter.empty() && counter.find_first_not_of("0123456789") == std::string::npos;
}

TEST(AtomicWrite, MissingFolderFailsAtTheWriteNamingTheTemporaryFile) {
  TempDir tmp;
  auto r = write_file_atomically(tmp / "missing" / "x.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Io);
  EXPECT_TRUE(names_a_temporary_of(r.error().message, tmp / "missing" / "x.json", "No such file or directory"))
      << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

// A full disk: the error names the file written (a replacement's temporary sibling, gone since;
// a new file's own name), the old content stands, and no empty or partial file is left beside it.
TEST(AtomicWrite, AFullDiskNamesTheFileWrittenAndLeavesNothingBeside) {
  struct Case {
    std::string what;
    std::function<Result<void>(const std::filesystem::path&)> write;
  };
  const Case cases[] = {
      {"replace", [](const std::filesystem::path& p) { return write_file_atomically(p, "new content"); }},
      {"publish",
       [](const std::filesystem::path& p) -> Result<void> {
         // The value saying whether the name existed is dropped, so that both writers fit the one
         // function type of the table.
         auto made = publish_new_file(p, "new content");
         if (!made) return std::unexpected(made.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::SmallDisk disk(1 << 20);
    PELK_SKIP_UNLESS_MOUNTED(disk);
    const auto target = disk.path() / "daemon.token";
    // The old file has to be there before the disk is filled, as there is no room for it
    // afterwards.
    if (c.what == "replace") std::ofstream(target) << "old";
    disk.fill();
    auto r = c.write(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Io);
    if (c.what == "replace") {
      EXPECT_TRUE(names_a_temporary_of(r.error().message, target, "No space left on device")) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, "write " + target.string() + ": No space left on device");
    }
    // For a replacement two entries remain, the filler and the old file; for a new file only the
    // filler. One more would be a leftover temporary or a partial file.
    EXPECT_EQ(entries(disk.path()), c.what == "replace" ? 2u : 1u);  // the filler, and the old file
    if (c.what == "replace") {
      EXPECT_EQ(read_file(target), "old");
    }
  }
}

TEST(AtomicWrite, FailedRenameNamesTheTargetAndRemovesTheTemporary) {
  TempDir tmp;
  // A file cannot be renamed onto a folder, so the temporary is written without trouble and only
  // the last step fails. The single entry counted at the end is this folder.
  std::filesystem::create_directory(tmp / "target_is_a_folder");
  tmp.write("target_is_a_folder/keep", "x");
  auto r = write_file_atomically(tmp / "target_is_a_folder", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("rename " + (tmp / "target_is_a_folder").string() + ": ", 0), 0u)
      << r.error().message;
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(CreateNewFile, NeverFollowsALinkOrOverwrites) {
  TempDir tmp;
  auto victim = tmp.write("victim", "precious");
  std::filesystem::create_symlink(victim, tmp / "master.key");
  // A link at the name counts as an existing file: the call succeeds with existed set and writes
  // nothing, neither over the link nor through it into the victim.
  auto r = create_new_file(tmp / "master.key", "secret");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->existed);
  EXPECT_EQ(read_file(victim), "precious");

  auto fresh = create_new_file(tmp / "new.key", "secret");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->existed);
  EXPECT_EQ(mode_of(tmp / "new.key"), 0600u);
}

TEST(PublishNewFile, FirstWriterWinsAndTheFileIsNeverSeenEmpty) {
  TempDir tmp;
  auto first = publish_new_file(tmp / "instance.id", "aaaa");
  auto second = publish_new_file(tmp / "instance.id", "bbbb");
  // Losing the race is no error: the second call succeeds too, and existed tells its caller that
  // "bbbb" was not stored and the file holds another's content.
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->existed);
  EXPECT_TRUE(second->existed);
  EXPECT_EQ(read_file(tmp / "instance.id"), "aaaa");
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(RestrictToOwner, TightensOpenModesAndLeavesPrivateOnesAlone) {
  TempDir tmp;
  auto f = tmp.write("f", "x");
  chmod(f.c_str(), 0664);
  std::filesystem::create_directory(tmp / "d");
  chmod((tmp / "d").c_str(), 0755);
  auto g = tmp.write("g", "x");
  // 0400 gives nothing to group or others, so it has to stay as it is; setting a fixed 0600 would
  // add a write permission.
  chmod(g.c_str(), 0400);
  EXPECT_TRUE(restrict_to_owner(f));
  EXPECT_TRUE(restrict_to_owner(tmp / "d"));
  EXPECT_TRUE(restrict_to_owner(g));
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(mode_of(tmp / "d"), 0700u);
  EXPECT_EQ(mode_of(g), 0400u);
}

TEST(AppendToFile, CreatesOwnerOnlyThenOnlyAdds) {
  TempDir tmp;
  ASSERT_TRUE(append_to_file(tmp / "f", "one\n"));
  EXPECT_EQ(mode_of(tmp / "f"), 0600u);
  ASSERT_TRUE(append_to_file(tmp / "f", "two\n"));
  EXPECT_EQ(tmp.read("f"), "one\ntwo\n");
  // Appending does not create the parent folder, and the message names the file itself because no
  // temporary is involved.
  auto failed = append_to_file(tmp / "missing" / "f", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write " + (tmp / "missing" / "f").string() + ": No such file or directory");
}

}  // namespace
}  // namespace pelk

#include "platform/local_tree.h"

#ifndef _WIN32
#include <unistd.h>

#include "support/other_user.h"
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "platform/stream_file.h"
#include "platform/windows/reparse_kind.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

namespace pelk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A symbolic link made the way each system's users make one (unprivileged on Windows, which
// developer mode allows); false when none appeared. Wine 8.0's CreateSymbolicLinkW answers
// success and makes nothing, so the link is looked for.
bool make_link(const fs::path& link, const std::string& target, bool to_folder) {
#ifdef _WIN32
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (to_folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  const fs::path text = path_from_utf8(target);
  if (!::CreateSymbolicLinkW(link.c_str(), text.c_str(), flags)) return false;
#else
  (void)to_folder;
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec) return false;
#endif
  auto made = local_entry(link, false);
  return made && made->kind == FileKind::Symlink;
}

constexpr const char* kNoLinks = "this system makes no symbolic links (Wine 8.0 answers success and makes none)";

// Reparse data as FSCTL_SET_REPARSE_POINT takes it and FSCTL_GET_REPARSE_POINT gives it back: the
// header, the flags word of a symbolic link, then the substitute name and the print name, each
// followed by a NUL.
std::string reparse_data(std::uint32_t tag, std::u16string substitute, std::u16string print, std::uint32_t flags = 0) {
  const bool symlink = tag == win::kTagSymlink;
  const auto sub_bytes = static_cast<std::uint16_t>(substitute.size() * 2);
  const auto print_bytes = static_cast<std::uint16_t>(print.size() * 2);
  std::string out(16 + (symlink ? 4 : 0) + sub_bytes + 2 + print_bytes + 2, '\0');
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  std::memcpy(out.data(), &tag, 4);
  put16(4, static_cast<std::uint16_t>(out.size() - 8));
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, static_cast<std::uint16_t>(sub_bytes + 2));
  put16(14, print_bytes);
  std::size_t at = 16;
  if (symlink) {
    std::memcpy(out.data() + at, &flags, 4);
    at += 4;
  }
  std::memcpy(out.data() + at, substitute.data(), sub_bytes);
  std::memcpy(out.data() + at + sub_bytes + 2, print.data(), print_bytes);
  return out;
}

std::vector<std::string> sorted_names(const fs::path& folder) {
  auto names = local_folder_names(folder);
  EXPECT_TRUE(names) << names.error().message;
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  auto file = StreamFile::create(path, 0644);
  if (!file) return fail(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

std::string read_all(const fs::path& path) {
  auto file = StreamFile::open_read(path);
  EXPECT_TRUE(file) << file.error().message;
  if (!file) return {};
  std::string out;
  for (;;) {
    auto block = file->read_some(7);
    EXPECT_TRUE(block) << block.error().message;
    if (!block || block->empty()) break;
    out += *block;
  }
  return out;
}

TEST(LocalTree, ReparseTagsThatStandForAnotherNameAreLinks) {
  struct Case {
    std::uint32_t attributes;
    std::uint32_t tag;
    FileKind kind;
  };
  const Case cases[] = {
      {0x20, 0, FileKind::Regular},                       // archive bit only: a file
      {0x10, 0, FileKind::Directory},                     // a folder
      {0x10 | 0x400, 0xA000000C, FileKind::Symlink},      // IO_REPARSE_TAG_SYMLINK to a folder
      {0x20 | 0x400, 0xA000000C, FileKind::Symlink},      // IO_REPARSE_TAG_SYMLINK to a file
      {0x10 | 0x400, 0xA0000003, FileKind::Symlink},      // IO_REPARSE_TAG_MOUNT_POINT: a junction
      {0x20 | 0x400, 0x9000001A, FileKind::Regular},      // a cloud placeholder: not a name surrogate
      {0x10 | 0x400, 0x9000601A, FileKind::Directory},    // a cloud folder
      {0x20 | 0x400, 0x80000013, FileKind::Regular},      // a deduplicated file
      {0x20, 0xA000000C, FileKind::Regular},              // a tag without the attribute counts for nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::kind_from_attributes(c.attributes, c.tag), c.kind) << std::hex << c.attributes << " " << c.tag;
  }
}

TEST(LocalTree, LinkTextsComeFromTheReparseData) {
  struct Case {
    std::string data;
    std::optional<std::u16string> text;
  };
  const Case cases[] = {
      {reparse_data(win::kTagSymlink, u"\\??\\C:\\data\\a.txt", u"C:\\data\\a.txt"), u"C:\\data\\a.txt"},
      // A relative link (flag 1) keeps its text as made.
      {reparse_data(win::kTagSymlink, u"..\\a.txt", u"..\\a.txt", 1), u"..\\a.txt"},
      {reparse_data(win::kTagMountPoint, u"\\??\\D:\\target", u"D:\\target"), u"D:\\target"},
      // A junction made without a print name shows its substitute name without "\??\".
      {reparse_data(win::kTagMountPoint, u"\\??\\D:\\target", u""), u"D:\\target"},
      // A cloud placeholder is no link; short or lying data gives nothing.
      {reparse_data(0x9000001A, u"x", u"x"), std::nullopt},
      {std::string(10, '\0'), std::nullopt},
      {reparse_data(win::kTagSymlink, u"x", u"x").substr(0, 22), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::reparse_link_text(c.data), c.text);
  }
}

TEST(LocalTree, ListsFilesAndFolders) {
  TempDir tmp;
  const fs::path root = tmp / "tree";
  ASSERT_TRUE(local_make_folder(root, 0755));
  ASSERT_TRUE(write_file(root / "a.txt", "hello"));
  ASSERT_TRUE(local_make_folder(root / "sub", 0755));
  ASSERT_TRUE(write_file(root / "sub" / "b.txt", ""));
  EXPECT_FALSE(local_make_folder(root / "sub", 0755)) << "an existing folder is not made again";
  EXPECT_EQ(sorted_names(root), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(sorted_names(root / "sub"), (std::vector<std::string>{"b.txt"}));
  EXPECT_FALSE(local_folder_names(root / "none"));
  struct Case {
    std::string name;
    FileKind kind;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"a.txt", FileKind::Regular, 5}, {"sub", FileKind::Directory, 0}, {"sub/b.txt", FileKind::Regular, 0},
      {"none", FileKind::Missing, 0},  {"none/x", FileKind::Missing, 0}, {"a.txt/x", FileKind::Missing, 0},
  };
  for (const auto& c : cases) {
    for (const bool follow : {false, true}) {
      auto entry = local_entry(root / path_from_utf8(c.name), follow);
      ASSERT_TRUE(entry) << c.name << ": " << entry.error().message;
      EXPECT_EQ(entry->kind, c.kind) << c.name;
      // A folder's size is whatever the file system says.
      if (c.kind != FileKind::Directory) {
        EXPECT_EQ(entry->size, c.size) << c.name;
      }
    }
  }
  auto real = local_real_path(root / "sub" / ".." / "a.txt");
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(*real, *local_real_path(root / "a.txt"));
  EXPECT_EQ(path_utf8(real->filename()), "a.txt");
  ASSERT_TRUE(local_remove_tree(root));
  EXPECT_EQ(local_entry(root, false)->kind, FileKind::Missing);
  EXPECT_TRUE(local_remove_tree(root)) << "a tree already gone counts as removed";
  EXPECT_TRUE(local_remove_file(root / "x")) << "a file already gone counts as removed";
}

TEST(LocalTree, LinksAreReportedAsThemselvesAndFollowedOnlyWhenAsked) {
  TempDir tmp;
  const fs::path root = tmp / "tree";
  ASSERT_TRUE(local_make_folder(root, 0755));
  ASSERT_TRUE(write_file(root / "a.txt", "hello"));
  ASSERT_TRUE(local_make_folder(root / "sub", 0755));
  if (!make_link(root / "link", "a.txt", false)) GTEST_SKIP() << kNoLinks;
  ASSERT_TRUE(make_link(root / "dirlink", "sub", true));
  ASSERT_TRUE(make_link(root / "broken", "none", false));
  EXPECT_EQ(sorted_names(root), (std::vector<std::string>{"a.txt", "broken", "dirlink", "link", "sub"}));

  struct Case {
    std::string name;
    bool follow;
    FileKind kind;
  };
  const Case cases[] = {
      {"link", false, FileKind::Symlink},    {"link", true, FileKind::Regular},
      {"dirlink", false, FileKind::Symlink}, {"dirlink", true, FileKind::Directory},
      {"broken", false, FileKind::Symlink},  {"broken", true, FileKind::Missing},
  };
  for (const auto& c : cases) {
    auto entry = local_entry(root / c.name, c.follow);
    ASSERT_TRUE(entry) << c.name << ": " << entry.error().message;
    EXPECT_EQ(entry->kind, c.kind) << c.name << " follow=" << c.follow;
  }
  EXPECT_EQ(local_entry(root / "link", true)->size, 5u);
  auto text = local_read_link(root / "link");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "a.txt");
  auto through = local_real_path(root / "dirlink");
  auto real = local_real_path(root / "sub");
  ASSERT_TRUE(through && real);
  EXPECT_EQ(*through, *real);

  // A folder link is removed as itself; the folder it names and its files stay.
  ASSERT_TRUE(write_file(root / "sub" / "kept.txt", "kept"));
  ASSERT_TRUE(local_remove_file(root / "dirlink"));
  ASSERT_TRUE(local_remove_file(root / "link"));
  ASSERT_TRUE(local_remove_file(root / "broken"));
  EXPECT_EQ(sorted_names(root), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(read_all(root / "sub" / "kept.txt"), "kept");
}

TEST(LocalTree, RemovingATreeNeverFollowsALinkOutOfIt) {
  TempDir tmp;
  const fs::path outside = tmp / "outside";
  ASSERT_TRUE(local_make_folder(outside, 0755));
  ASSERT_TRUE(write_file(outside / "precious.txt", "keep me"));
  const fs::path tree = tmp / "tree";
  ASSERT_TRUE(local_make_folder(tree, 0755));
  ASSERT_TRUE(local_make_folder(tree / "deep", 0755));
  ASSERT_TRUE(write_file(tree / "deep" / "f.txt", "x"));
  if (!make_link(tree / "deep" / "out", path_utf8(outside), true)) GTEST_SKIP() << kNoLinks;
  ASSERT_TRUE(local_remove_tree(tree));
  EXPECT_EQ(local_entry(tree, false)->kind, FileKind::Missing);
  EXPECT_EQ(read_all(outside / "precious.txt"), "keep me");
}

#ifndef _WIN32
// A tree a copy built goes whatever bits it gave its folders, though they keep its owner out: one of
// 0555 keeps its entries, one of 0000 or 0300 keeps them from being listed. A link in it goes as
// itself, and the folder it names keeps its bits. Only bits that bind show it (root's removal passes
// over them): as root the test removes the tree as another user, in a child.
TEST(LocalTree, ABuiltTreeGoesWhateverBitsItsFoldersTook) {
  TempDir tmp;
  const fs::path outside = tmp / "outside";
  const fs::path tree = tmp / "tree";
  // 0 once removed; 1 when the tree could not be made, 2 when a plain removal took it, 3 when the
  // built tree's removal failed.
  const auto build_and_remove = [&]() -> int {
    if (!local_make_folder(outside, 0755) || !write_file(outside / "kept.txt", "keep me") ||
        !local_set_mode(outside, 0555)) {
      return 1;
    }
    for (const char* folder : {"", "ro", "ro/deeper", "shut", "blind"}) {
      if (!local_make_folder(tree / folder, 0700)) return 1;
    }
    for (const char* file : {"ro/x", "ro/deeper/y", "shut/z", "blind/w"}) {
      if (!write_file(tree / file, "x")) return 1;
    }
    std::error_code ec;
    fs::create_directory_symlink(outside, tree / "ro" / "out", ec);
    if (ec) return 1;
    const std::pair<const char*, std::uint32_t> bits[] = {{"ro/deeper", 0555}, {"ro", 0555}, {"shut", 0}, {"blind", 0300}};
    for (const auto& [folder, mode] : bits) {
      if (!local_set_mode(tree / folder, mode)) return 1;
    }
    if (local_remove_tree(tree)) return 2;
    return local_remove_built_tree(tree) ? 0 : 3;
  };
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tmp.path().c_str(), test::kOtherUid, test::kOtherUid), 0);
    EXPECT_EQ(test::wait_exit_code(test::fork_as_other_user(build_and_remove)), 0);
  } else {
    EXPECT_EQ(build_and_remove(), 0);
  }
  EXPECT_EQ(local_entry(tree, false)->kind, FileKind::Missing);
  EXPECT_EQ(local_entry(outside, false)->mode, 0555u);
  EXPECT_EQ(read_all(outside / "kept.txt"), "keep me");
}
#endif

TEST(LocalTree, TimesSetOnANameReadBack) {
  TempDir tmp;
  const fs::path file = tmp / "f";
  const fs::path folder = tmp / "d";
  ASSERT_TRUE(write_file(file, "x"));
  ASSERT_TRUE(local_make_folder(folder, 0755));
  // 2023-11-14, the last second a 32-bit field can hold, and a day before 1970.
  for (const std::int64_t seconds : {std::int64_t{1700000000}, std::int64_t{4294967295}, std::int64_t{-86400}}) {
    for (const fs::path& path : {file, folder}) {
      ASSERT_TRUE(local_set_times(path, seconds)) << path_utf8(path);
      auto entry = local_entry(path, false);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->mtime_seconds, seconds) << path_utf8(path);
    }
  }
  // Through the open file, as a copy sets them before the close.
  auto open = StreamFile::open_write(file);
  ASSERT_TRUE(open) << open.error().message;
  ASSERT_TRUE(open->set_times(1600000000));
  ASSERT_TRUE(open->close());
  EXPECT_EQ(local_entry(file, true)->mtime_seconds, 1600000000);
}

TEST(StreamFile, WritesResumesAndReadsFromAnOffset) {
  TempDir tmp;
  const fs::path file = tmp / "part";
  ASSERT_TRUE(write_file(file, "0123456789"));
  {
    auto resumed = StreamFile::open_write(file);
    ASSERT_TRUE(resumed) << resumed.error().message;
    ASSERT_TRUE(resumed->seek(4));
    ASSERT_TRUE(resumed->write_all("abc"));
    ASSERT_TRUE(resumed->sync());
    ASSERT_TRUE(resumed->close());
  }
  EXPECT_EQ(read_all(file), "0123abc789");
  {
    auto reader = StreamFile::open_read(file);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->seek(7));
    EXPECT_EQ(*reader->read_some(100), "789");
    EXPECT_EQ(*reader->read_some(100), "");
  }
  // Created again: the old bytes go.
  ASSERT_TRUE(write_file(file, "new"));
  EXPECT_EQ(read_all(file), "new");
  EXPECT_FALSE(StreamFile::open_read(tmp / "absent"));
  EXPECT_FALSE(StreamFile::open_write(tmp / "absent"));
}

// Pieces written in one go land in order, whole, whatever their number and sizes.
TEST(StreamFile, WritesPiecesInOrder) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
  const std::vector<Case> cases = {
      {"none", {}},
      {"empty pieces between", {"", "ab", "", "", "cde", ""}},
      {"more pieces than one call takes", many},
      {"large pieces", {std::string(300000, 'x'), "-", std::string(70001, 'y')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = tmp / "pieces";
    auto file = StreamFile::create(path, 0644);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(file->write_all(c.pieces));
    ASSERT_TRUE(file->close());
    std::string joined;
    for (const auto& piece : c.pieces) joined += piece;
    EXPECT_EQ(read_all(path), joined);
  }
}

TEST(StreamFile, NeverWritesThroughALinkPlantedUnderTheName) {
  TempDir tmp;
  const fs::path victim = tmp / "victim";
  ASSERT_TRUE(write_file(victim, "untouched"));
  if (!make_link(tmp / "planted", "victim", false)) GTEST_SKIP() << kNoLinks;
  EXPECT_FALSE(StreamFile::create(tmp / "planted", 0644));
  EXPECT_FALSE(StreamFile::open_write(tmp / "planted"));
  EXPECT_EQ(read_all(victim), "untouched");
  ASSERT_TRUE(local_remove_file(tmp / "planted"));
}

// A partial file is only ever made where nothing has its name (not even a dangling link), and one
// reopened to resume is refused when another name reaches the same file.
TEST(StreamFile, NewFilesAreMadeOnlyWhereNothingHasTheName) {
  TempDir tmp;
  auto made = StreamFile::create_new(tmp / "new", 0644);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(made->write_all("fresh"));
  ASSERT_TRUE(made->close());
  EXPECT_EQ(read_all(tmp / "new"), "fresh");
  EXPECT_FALSE(StreamFile::create_new(tmp / "new", 0644)) << "an existing file is not made again";
  EXPECT_EQ(read_all(tmp / "new"), "fresh");
  if (!make_link(tmp / "dangling", path_utf8(tmp / "target"), false)) GTEST_SKIP() << kNoLinks;
  EXPECT_FALSE(StreamFile::create_new(tmp / "dangling", 0644));
  EXPECT_EQ(local_entry(tmp / "target", false)->kind, FileKind::Missing) << "nothing made through the link";
#ifndef _WIN32
  ASSERT_TRUE(write_file(tmp / "victim", "untouched"));
  ASSERT_EQ(::link((tmp / "victim").c_str(), (tmp / "second").c_str()), 0);
  EXPECT_FALSE(StreamFile::open_write(tmp / "second"));
  EXPECT_EQ(read_all(tmp / "victim"), "untouched");
#endif
}

// Bits and times are set on a name itself, never on what a link there names, unless asked to follow.
TEST(LocalTree, BitsAndTimesOfANameNeverGoThroughALink) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "target", "t"));
  ASSERT_TRUE(local_set_times(tmp / "target", 1400000000));
  if (!make_link(tmp / "link", "target", false)) GTEST_SKIP() << kNoLinks;
  ASSERT_TRUE(local_set_times(tmp / "link", 1300000000));
  EXPECT_EQ(local_entry(tmp / "target", false)->mtime_seconds, 1400000000);
  EXPECT_EQ(local_entry(tmp / "link", false)->mtime_seconds, 1300000000);
  ASSERT_TRUE(local_set_times(tmp / "link", 1500000000, true));
  EXPECT_EQ(local_entry(tmp / "target", false)->mtime_seconds, 1500000000);
#ifndef _WIN32
  ASSERT_TRUE(local_set_mode(tmp / "target", 0640));
  EXPECT_FALSE(local_set_mode(tmp / "link", 0600)) << "a link's own bits cannot change";
  EXPECT_EQ(*local_entry(tmp / "target", false)->mode, 0640u);
  ASSERT_TRUE(local_set_mode(tmp / "link", 0600, true));
  EXPECT_EQ(*local_entry(tmp / "target", false)->mode, 0600u);
#endif
}

// Every call takes a path longer than Windows' classic 260-unit limit.
TEST(LocalTree, PathsPastTheClassicLengthLimit) {
  TempDir tmp;
  const std::string segment(60, 'n');
  fs::path deep = tmp / "long";
  ASSERT_TRUE(local_make_folder(deep, 0755));
  for (int i = 0; i < 5; ++i) {
    deep /= path_from_utf8(segment + std::to_string(i));
    ASSERT_TRUE(local_make_folder(deep, 0755)) << path_utf8(deep).size();
  }
  const fs::path file = deep / path_from_utf8(segment + ".txt");
  ASSERT_GT(file.native().size(), 300u);
  ASSERT_TRUE(write_file(file, "far down"));
  EXPECT_EQ(read_all(file), "far down");
  auto entry = local_entry(file, false);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->kind, FileKind::Regular);
  EXPECT_EQ(entry->size, 8u);
  ASSERT_TRUE(local_set_times(file, 1500000000));
  EXPECT_EQ(local_entry(file, true)->mtime_seconds, 1500000000);
  EXPECT_EQ(sorted_names(deep), (std::vector<std::string>{segment + ".txt"}));
  const fs::path renamed = deep / "renamed.txt";
  ASSERT_TRUE(local_rename(file, renamed));
  EXPECT_EQ(read_all(renamed), "far down");
  auto real = local_real_path(renamed);
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(path_utf8(real->filename()), "renamed.txt");
  // The same path written with '/' only, as the copy engine joins names.
  std::string slashed = path_utf8(renamed);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(read_all(path_from_utf8(slashed)), "far down");
  ASSERT_TRUE(local_remove_tree(tmp / "long"));
  EXPECT_EQ(local_entry(tmp / "long", false)->kind, FileKind::Missing);
}

#ifdef _WIN32

// A directory junction as mklink /J makes one: a mount-point reparse point on an empty folder.
bool make_junction(const fs::path& junction, const fs::path& target) {
  if (!::CreateDirectoryW(junction.c_str(), nullptr)) return false;
  HANDLE handle = ::CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const std::u16string print(target.native().begin(), target.native().end());
  std::string data = reparse_data(win::kTagMountPoint, u"\\??\\" + print, print);
  DWORD got = 0;
  const bool set = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                     nullptr, 0, &got, nullptr) != 0;
  ::CloseHandle(handle);
  if (!set) ::RemoveDirectoryW(junction.c_str());
  return set;
}

TEST(LocalTree, AJunctionIsALinkToItsFolder) {
  TempDir tmp;
  const fs::path target = tmp / "target";
  ASSERT_TRUE(local_make_folder(target, 0755));
  ASSERT_TRUE(write_file(target / "inside.txt", "in"));
  const fs::path junction = tmp / "junction";
  if (!make_junction(junction, target)) GTEST_SKIP() << "this system refuses FSCTL_SET_REPARSE_POINT";
  EXPECT_EQ(local_entry(junction, false)->kind, FileKind::Symlink);
  EXPECT_EQ(local_entry(junction, true)->kind, FileKind::Directory);
  EXPECT_EQ(sorted_names(junction), (std::vector<std::string>{"inside.txt"}));
  auto text = local_read_link(junction);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, path_utf8(target));
  ASSERT_TRUE(local_remove_tree(junction));
  EXPECT_EQ(local_entry(junction, false)->kind, FileKind::Missing);
  EXPECT_EQ(read_all(target / "inside.txt"), "in");
}

TEST(LocalTree, ReadOnlyFilesAreRemovedAndReplacedAsOnPosix) {
  TempDir tmp;
  const fs::path file = tmp / "ro.txt";
  ASSERT_TRUE(write_file(file, "old"));
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(write_file(tmp / "new.txt", "new"));
  ASSERT_TRUE(local_rename(tmp / "new.txt", file));
  EXPECT_EQ(read_all(file), "new");
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(local_remove_file(file));
  EXPECT_EQ(local_entry(file, false)->kind, FileKind::Missing);
}

TEST(LocalTree, NoPermissionBitsOnWindows) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "f", "x"));
  EXPECT_TRUE(local_set_mode(tmp / "f", 0600));
  EXPECT_FALSE(local_entry(tmp / "f", false)->mode.has_value());
}

#endif

}  // namespace
}  // namespace pelk

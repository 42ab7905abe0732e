// A copy whose both sides are this machine, driven through the copy task itself: the local side's
// listing, partial files, renames, times and deletes, in the path spelling of the system it runs on
// (Windows: drive letters and backslashes). The command refuses such copies; the task does not
// mind, so the local side is tested here without a host.
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/recent_copies.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "platform/local_tree.h"
#include "platform/path_style.h"
#include "platform/path_text.h"
#include "platform/stream_file.h"
#include "support/async_run.h"
#include "support/temp_dir.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes) {
  auto file = StreamFile::create(path, 0644);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(file->write_all(bytes));
  ASSERT_TRUE(file->close());
}

std::string get(const fs::path& path) {
  auto file = StreamFile::open_read(path);
  if (!file) return "<" + file.error().message + ">";
  std::string out;
  for (auto block = file->read_some(65536); block && !block->empty(); block = file->read_some(65536)) out += *block;
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  auto names = local_folder_names(folder);
  if (!names) return {"<" + names.error().message + ">"};
  std::sort(names->begin(), names->end());
  return *names;
}

std::int64_t mtime_of(const fs::path& path) {
  auto entry = local_entry(path, false);
  return entry ? entry->mtime_seconds : -1;
}

// `home`: the data folder whose note of recent copies the copy reads and adds to, as a process of
// its own would (read when it begins, saved when it ends).
Result<CopyResult> copy_here(const std::vector<fs::path>& sources, const std::string& dest, CopyOptions options = {},
                             const DataDir* home = nullptr) {
  CopyJob job;
  for (const auto& source : sources) job.srcs.push_back(Endpoint{std::nullopt, path_utf8(source)});
  job.dst = Endpoint{std::nullopt, dest};
  job.options = std::move(options);
  std::unique_ptr<RecentCopies> recent;
  if (home) {
    recent = std::make_unique<RecentCopies>(*home);
    job.recent = recent.get();
  }
  return test::run_io<Result<CopyResult>>([&](asio::io_context&) -> asio::awaitable<Result<CopyResult>> {
    auto copying = copy_task(job);
    co_return co_await std::move(copying);
  });
}

// A symbolic link; false where the system makes none (Wine).
bool make_link(const fs::path& link, const fs::path& target, bool to_folder) {
#ifdef _WIN32
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (to_folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
#else
  (void)to_folder;
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec) return false;
#endif
  auto entry = local_entry(link, false);
  return entry && entry->kind == FileKind::Symlink;
}

constexpr const char* kNoLinks = "this system makes no symbolic links";

FileKind kind_of(const fs::path& path) {
  auto entry = local_entry(path, false);
  return entry ? entry->kind : FileKind::Missing;
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919) >> 3);
  return out;
}

TEST(LocalCopy, ATreeIsCopiedWithItsTimesThenFoundUnchangedThenPruned) {
  test::TempDir tmp;
  const fs::path src = tmp / "src";
  ASSERT_TRUE(local_make_folder(src, 0755));
  ASSERT_TRUE(local_make_folder(src / "sub", 0755));
  ASSERT_TRUE(local_make_folder(src / "empty", 0755));
  put(src / "a.txt", "alpha");
  const std::string big = pattern(600000);  // several blocks
  put(src / "sub" / "b.bin", big);
  ASSERT_TRUE(local_set_times(src / "a.txt", 1600000000));
  ASSERT_TRUE(local_set_times(src / "sub" / "b.bin", 1600000001));
  ASSERT_TRUE(local_set_times(src / "sub", 1500000000));

  const fs::path dst = tmp / "dst";
  // The folder's contents ("src/."), so that the runs after the first do not copy it into dst.
  const fs::path contents = path_from_utf8(path_utf8(src) + std::string(1, kLocalSeparator) + ".");
  auto first = copy_here({contents}, path_utf8(dst));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->files, 2u);
  EXPECT_EQ(first->bytes, 5u + big.size());
  EXPECT_EQ(first->targets, (std::vector<std::string>{path_utf8(dst)}));
  // Every file came in under its partial name beside its final one; none is left.
  EXPECT_EQ(names_in(dst), (std::vector<std::string>{"a.txt", "empty", "sub"}));
  EXPECT_EQ(names_in(dst / "sub"), (std::vector<std::string>{"b.bin"}));
  EXPECT_EQ(get(dst / "a.txt"), "alpha");
  EXPECT_EQ(get(dst / "sub" / "b.bin"), big);
  EXPECT_EQ(mtime_of(dst / "a.txt"), 1600000000);
  EXPECT_EQ(mtime_of(dst / "sub" / "b.bin"), 1600000001);
  EXPECT_EQ(mtime_of(dst / "sub"), 1500000000);
  // Change lines name the local destination in this system's spelling.
  const std::string sep(1, kLocalSeparator);
  EXPECT_NE(std::find(first->changed.begin(), first->changed.end(), "+ " + path_utf8(dst) + sep + "a.txt"),
            first->changed.end());

  auto again = copy_here({contents}, path_utf8(dst));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->files, 0u);
  EXPECT_EQ(again->unchanged, 2u);

  put(dst / "extra.txt", "x");
  ASSERT_TRUE(local_make_folder(dst / "old", 0755));
  put(dst / "old" / "f", "y");
  CopyOptions prune;
  prune.delete_ = true;
  auto pruned = copy_here({contents}, path_utf8(dst), prune);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(pruned->deleted, 2u);
  EXPECT_EQ(names_in(dst), (std::vector<std::string>{"a.txt", "empty", "sub"}));
}

TEST(LocalCopy, FilesGoIntoAFolderNamedWithATrailingSeparator) {
  test::TempDir tmp;
  put(tmp / "one.txt", "1");
  put(tmp / "two.txt", "22");
  const std::string into = path_utf8(tmp / "into") + std::string(1, kLocalSeparator);
  auto copied = copy_here({tmp / "one.txt", tmp / "two.txt"}, into);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->files, 2u);
  EXPECT_EQ(names_in(tmp / "into"), (std::vector<std::string>{"one.txt", "two.txt"}));
  EXPECT_EQ(get(tmp / "into" / "two.txt"), "22");
  // The contents of a folder, not the folder, with "{folder}/.".
  const std::string contents = path_utf8(tmp / "into") + std::string(1, kLocalSeparator) + ".";
  auto flat = copy_here({path_from_utf8(contents)}, path_utf8(tmp / "flat"));
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_EQ(names_in(tmp / "flat"), (std::vector<std::string>{"one.txt", "two.txt"}));
  // A separator after a source folder changes nothing (rsync would copy its contents): the folder
  // itself goes into the destination folder.
  fs::create_directories(tmp / "nested");
  auto whole = copy_here({path_from_utf8(into)}, path_utf8(tmp / "nested"));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(names_in(tmp / "nested"), (std::vector<std::string>{"into"}));
  EXPECT_EQ(names_in(tmp / "nested" / "into"), (std::vector<std::string>{"one.txt", "two.txt"}));
}

// A file written from a source changed just before its listing keeps that source's time, and a
// change to it within the same second keeps size and time too: the next copy, in whatever process,
// compares it by content, since the note of it lies in the data folder. A note that does not read
// leaves every such file to be compared, and is named.
TEST(LocalCopy, ASameSecondChangeIsFoundByTheNextCopyInAnyProcess) {
  struct Case {
    const char* what;
    std::string note_before_second;  // written over the note before the second copy, unless empty
  };
  const Case cases[] = {{"the note as the first copy left it", ""}, {"a note cut short", "[\n[\"01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    ASSERT_TRUE(local_make_folder(tmp / "home", 0700));
    const DataDir home{tmp / "home"};
    put(tmp / "f", "AAAAA");
    // A minute ahead: however slow the machine, each copy lists it within two seconds of its time.
    const auto written = static_cast<std::int64_t>(std::time(nullptr)) + 60;
    ASSERT_TRUE(local_set_times(tmp / "f", written));
    const std::string dest = path_utf8(tmp / "d" / "f");
    auto first = copy_here({tmp / "f"}, dest, {}, &home);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->files, 1u);
    EXPECT_EQ(mtime_of(tmp / "d" / "f"), written);

    put(tmp / "f", "BBBBB");
    ASSERT_TRUE(local_set_times(tmp / "f", written));
    if (!c.note_before_second.empty()) put(home.recent_copies_path(), c.note_before_second);
    auto second = copy_here({tmp / "f"}, dest, {}, &home);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->files, 1u);
    EXPECT_EQ(second->unchanged, 0u);
    EXPECT_EQ(get(tmp / "d" / "f"), "BBBBB");
    if (c.note_before_second.empty()) {
      EXPECT_EQ(second->warnings, std::vector<std::string>{});
    } else {
      ASSERT_EQ(second->warnings.size(), 1u);
      EXPECT_EQ(second->warnings[0],
                path_utf8(home.recent_copies_path()) +
                    " is not a list of files copied just after they changed: every file left alone by size and "
                    "time was compared by content; delete that file once no copy runs: the files it noted are then "
                    "compared by size and time alone");
      EXPECT_EQ(get(home.recent_copies_path()), c.note_before_second);
    }
  }
  // A source settled long ago is noted nowhere: a copy of it writes no note.
  test::TempDir tmp;
  ASSERT_TRUE(local_make_folder(tmp / "home", 0700));
  const DataDir home{tmp / "home"};
  put(tmp / "old", "old");
  ASSERT_TRUE(local_set_times(tmp / "old", 1500000000));
  auto copied = copy_here({tmp / "old"}, path_utf8(tmp / "d" / "old"), {}, &home);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->files, 1u);
  EXPECT_EQ(kind_of(home.recent_copies_path()), FileKind::Missing);
}

// Links where the source has folders and files are replaced, never followed: nothing outside the
// destination changes (a partial name planted as a link included), and the next run finds the tree
// in place.
TEST(LocalCopy, LinksInTheDestinationAreReplacedNeverWrittenThrough) {
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "with links kept" : "with links followed");
    test::TempDir tmp;
    const fs::path victim = tmp / "victim";
    const fs::path src = tmp / "src";
    const fs::path dst = tmp / "dst";
    ASSERT_TRUE(local_make_folder(victim, 0755));
    put(victim / "f.txt", "victim");
    ASSERT_TRUE(local_make_folder(src, 0755));
    ASSERT_TRUE(local_make_folder(src / "x", 0755));
    ASSERT_TRUE(local_make_folder(src / "w", 0755));
    put(src / "x" / "pwned.txt", "pwned");
    put(src / "y", "new y");
    put(src / "w" / "f", "w");
    put(src / "v", "v file");
    put(src / "z", "zed");
    ASSERT_TRUE(local_make_folder(dst, 0755));
    if (!make_link(dst / "x", victim, true)) GTEST_SKIP() << kNoLinks;
    ASSERT_TRUE(make_link(dst / "y", victim / "f.txt", false));
    ASSERT_TRUE(make_link(dst / "w", victim / "f.txt", false));
    ASSERT_TRUE(make_link(dst / "v", victim, true));
    ASSERT_TRUE(make_link(dst / ".z.pelk-part", victim / "planted", false));
    ASSERT_TRUE(local_set_times(victim / "f.txt", 1400000000));
    ASSERT_TRUE(local_set_times(victim, 1400000000));
    // Sources older than the copy: a file changed within the last seconds is sent again next time.
    for (const char* name : {"x/pwned.txt", "y", "w/f", "v", "z"}) ASSERT_TRUE(local_set_times(src / name, 1500000000));

    CopyOptions options;
    options.links = links;
    const fs::path contents = path_from_utf8(path_utf8(src) + std::string(1, kLocalSeparator) + ".");
    auto first = copy_here({contents}, path_utf8(dst), options);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(names_in(victim), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(get(victim / "f.txt"), "victim");
    EXPECT_EQ(mtime_of(victim / "f.txt"), 1400000000);
    EXPECT_EQ(mtime_of(victim), 1400000000);
    EXPECT_EQ(kind_of(dst / "x"), FileKind::Directory);
    EXPECT_EQ(kind_of(dst / "w"), FileKind::Directory);
    EXPECT_EQ(kind_of(dst / "y"), FileKind::Regular);
    EXPECT_EQ(kind_of(dst / "v"), FileKind::Regular);
    EXPECT_EQ(get(dst / "x" / "pwned.txt"), "pwned");
    EXPECT_EQ(get(dst / "w" / "f"), "w");
    EXPECT_EQ(get(dst / "y"), "new y");
    EXPECT_EQ(get(dst / "v"), "v file");
    EXPECT_EQ(get(dst / "z"), "zed");
    // Each run writes a partial file under a name of its own: a link planted under the name every
    // run once shared is left as it is, and nothing is written through it.
    EXPECT_EQ(names_in(dst), (std::vector<std::string>{".z.pelk-part", "v", "w", "x", "y", "z"}));

    auto again = copy_here({contents}, path_utf8(dst), options);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->files, 0u);
    EXPECT_EQ(again->dirs, 0u);
    EXPECT_TRUE(again->changed.empty());
  }
}

// The folder the user names through a link is followed: the files land in the folder it names,
// which takes the source folder's time.
TEST(LocalCopy, AFolderNamedThroughALinkReceivesTheCopy) {
  test::TempDir tmp;
  const fs::path src = tmp / "src";
  ASSERT_TRUE(local_make_folder(src, 0755));
  put(src / "a.txt", "alpha");
  ASSERT_TRUE(local_make_folder(tmp / "real", 0755));
  if (!make_link(tmp / "named", tmp / "real", true)) GTEST_SKIP() << kNoLinks;
  ASSERT_TRUE(local_set_times(src / "a.txt", 1500000000));
  ASSERT_TRUE(local_set_times(src, 1500000100));
  const fs::path contents = path_from_utf8(path_utf8(src) + std::string(1, kLocalSeparator) + ".");
  auto copied = copy_here({contents}, path_utf8(tmp / "named"));
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(kind_of(tmp / "named"), FileKind::Symlink);
  EXPECT_EQ(get(tmp / "real" / "a.txt"), "alpha");
  EXPECT_EQ(mtime_of(tmp / "real"), 1500000100);
  auto again = copy_here({contents}, path_utf8(tmp / "named"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->files, 0u);
  EXPECT_EQ(again->unchanged, 1u);
}

}  // namespace
}  // namespace pelk::transfer

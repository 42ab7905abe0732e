// Partial names of one copy run and when a run that left one is over.
#include "engine/transfer/run_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_paths.h"
#include "platform/local_tree.h"
#include "support/async_run.h"
#include "support/temp_dir.h"

namespace pelk::transfer {
namespace {

// Each run's name is its own, stays a legal file name however long the destination's is, and
// reads back as that run's mark between the name's start and the suffix.
TEST(RunParts, EachRunNamesItsPartialFileApartWithinAFileNamesLength) {
  const RunMark one;
  const RunMark two;
  ASSERT_NE(one.text(), two.text());
  EXPECT_EQ(one.text().find('~'), std::string::npos);
  const std::string e_acute = "\xC3\xA9";
  for (const std::string& name : {std::string("a.txt"), std::string(180, 'a'), std::string(255, 'b'),
                                  std::string(159, 'c') + e_acute + std::string(90, 'c')}) {
    SCOPED_TRACE(name.size());
    const std::string path = run_part_path(PathRule::Posix, "/srv/" + name, one.text());
    ASSERT_TRUE(path.starts_with("/srv/.")) << path;
    const std::string file = path.substr(5);
    EXPECT_LE(file.size(), 255u);
    EXPECT_NE(path, run_part_path(PathRule::Posix, "/srv/" + name, two.text()));
    EXPECT_NE(path, part_path("/srv/" + name));
    const std::string prefix = run_part_prefix(name);
    ASSERT_TRUE(file.starts_with(prefix)) << file;
    ASSERT_TRUE(file.ends_with(".pelk-part")) << file;
    EXPECT_EQ(file.substr(prefix.size(), file.size() - prefix.size() - 10), one.text());
  }
  EXPECT_EQ(run_part_path(PathRule::Windows, "C:\\w\\a.txt", "m"), "C:\\w\\.a.txt~m.pelk-part");
  EXPECT_EQ(run_part_path(PathRule::Posix, "a.txt", "m"), ".a.txt~m.pelk-part");
}

// A run of this process is over once its mark is gone, one of a process that ended is over, and
// one of another machine or one that does not read is never taken for over.
TEST(RunParts, ARunIsOverOnlyWhenItsOwnerProvablyIs) {
  const RunMark live;
  std::string ended;
  {
    const RunMark gone;
    ended = gone.text();
    EXPECT_FALSE(run_is_over(ended));
  }
  EXPECT_FALSE(run_is_over(live.text()));
  EXPECT_TRUE(run_is_over(ended));
  const std::string machine = live.text().substr(0, 8);
  // Process ids past the system's range never run.
  EXPECT_TRUE(run_is_over(fmt::format("{}-4294967290-5-abcdefgh", machine)));
  std::string other = machine;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(run_is_over(fmt::format("{}-4294967290-5-abcdefgh", other)));
  EXPECT_FALSE(run_is_over(fmt::format("{}-12-5", machine)));
  EXPECT_FALSE(run_is_over(fmt::format("{}-x-5-abcdefgh", machine)));
  EXPECT_FALSE(run_is_over(""));
}

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, in order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

Result<CopyResult> copy_here(const std::string& from, const std::string& to, const CopyOptions& options) {
  CopyJob job;
  job.srcs.push_back(Endpoint{std::nullopt, from});
  job.dst = Endpoint{std::nullopt, to};
  job.options = options;
  return test::run_io<Result<CopyResult>>([&](asio::io_context&) -> asio::awaitable<Result<CopyResult>> {
    auto copying = copy_task(job);
    co_return co_await std::move(copying);
  });
}

// What runs that are over left where a copy writes goes (partial files and staging folders, in
// every folder the copy lists and beside a file copied on its own), whatever was to be sent; what
// a live run writes, a run of another machine, a name whose mark does not read and the name a
// large file's failed run leaves to be gone on from stay. A dry run removes nothing, and --delete
// counts none of them.
TEST(RunParts, ACopyRemovesWhatRunsThatAreOverLeftWhereItWrites) {
  const RunMark live;
  const std::string machine = live.text().substr(0, 8);
  std::string other_machine = machine;
  other_machine[0] = other_machine[0] == 'a' ? 'b' : 'a';
  // Process ids past the system's range never run.
  const std::string over = fmt::format("{}-4294967290-5-abcdefgh", machine);
  const std::string elsewhere = fmt::format("{}-4294967290-5-abcdefgh", other_machine);
  const auto part = [](const std::string& name, const std::string& mark) { return fmt::format(".{}~{}.pelk-part", name, mark); };
  // Names that stay beside `name` whatever the copy.
  const auto staying = [&](const std::string& name) {
    return std::vector<std::string>{part(name, live.text()), part(name, elsewhere), part(name, "x"), "." + name + ".pelk-part"};
  };
  struct Case {
    const char* name;
    bool lone;         // one file copied on its own, else a folder's contents
    bool sent;         // the files differ from the destination's
    bool dry_run;
    bool delete_;
    bool swept;
  };
  const Case cases[] = {
      {"a folder's files sent", false, true, false, false, true},
      {"a folder's files unchanged", false, false, false, false, true},
      {"a folder, with --delete", false, true, false, true, true},
      {"a folder, dry run", false, true, true, false, false},
      {"one file sent", true, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp("pelk-run-parts");
    const fs::path src = tmp.path() / "src";
    const fs::path dst = tmp.path() / "dst";
    put(src / "a.txt", "alpha");
    put(src / "sub" / "b.txt", "beta");
    put(dst / "a.txt", c.sent ? "old" : "alpha");
    put(dst / "sub" / "b.txt", c.sent ? "old" : "beta");
    // Over: a file's partial file, a folder's staging folder (with what it got), one for a name the
    // source no longer has, and one in a folder below.
    std::vector<std::string> gone = {part("a.txt", over), part("sub", over), part("old.txt", over)};
    put(dst / part("a.txt", over), "cut");
    put(dst / part("sub", over) / "b.txt", "cut");
    put(dst / part("old.txt", over), "cut");
    put(dst / "sub" / part("b.txt", over), "cut");
    for (const auto& name : staying("a.txt")) put(dst / name, "kept");
    put(dst / "extra.txt", "user's");
    // Times set last: an unchanged folder's time is its source's until the leftovers go.
    for (const auto& rel : {"a.txt", "sub/b.txt", "sub", "."}) {
      ASSERT_TRUE(local_set_times(src / rel, 1500000000));
      if (!c.sent) {
        ASSERT_TRUE(local_set_times(dst / rel, 1500000000));
      }
    }

    CopyOptions options;
    options.dry_run = c.dry_run;
    options.delete_ = c.delete_;
    auto copied = c.lone ? copy_here((src / "a.txt").string(), (dst / "a.txt").string(), options)
                         : copy_here((src / ".").string(), dst.string(), options);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(copied->files, c.sent ? (c.lone ? 1u : 2u) : 0u);
    EXPECT_EQ(copied->deleted, c.delete_ ? 1u : 0u);

    std::vector<std::string> expected = staying("a.txt");
    expected.insert(expected.end(), {"a.txt", "sub"});
    if (!c.delete_) expected.push_back("extra.txt");
    if (!c.swept) expected.insert(expected.end(), gone.begin(), gone.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dst), expected);
    // A lone file's copy lists only its own folder.
    const bool below_swept = c.swept && !c.lone;
    std::vector<std::string> below = {"b.txt"};
    if (!below_swept) below.insert(below.begin(), part("b.txt", over));
    EXPECT_EQ(names_in(dst / "sub"), below);
    // A folder whose leftovers went still takes its source's time.
    if (below_swept) {
      EXPECT_EQ(mtime_of(dst / "sub"), 1500000000);
    }
  }
}

}  // namespace
}  // namespace pelk::transfer

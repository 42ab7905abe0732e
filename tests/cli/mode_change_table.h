// What a copy made again does to the bits of what it finds at the destination: a file it replaces
// keeps the bits the destination's owner gave it (a file made private there stays private, whatever
// the source's bits), a file or a folder found unchanged keeps its own (a change of bits alone at
// the source is not carried), a new file or folder takes the source's, and --mode sets those of
// every file the copy writes or finds. A first copy, where nothing stands, gives what `rsync -a`
// gives.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cli/copy_e2e_util.h"
#include "cli/remote_pelk.h"
#include "support/process.h"

namespace pelk::test {

inline bool has_rsync() { return run_process({"sh", "-c", "command -v rsync"}).exit_code == 0; }

namespace mode_change {

inline constexpr time_t kMade = 1500000000;
inline constexpr time_t kChanged = 1600000000;
// Files in the tree (the bulk of a large one aside), and how many of them the copy made again
// writes: the two whose bytes changed and the two new ones.
inline constexpr int kFiles = 9;
inline constexpr int kWrittenAgain = 4;
inline constexpr int kBulk = 130;

inline void set_bits(const fs::path& p, unsigned bits) { ASSERT_EQ(::chmod(p.c_str(), bits), 0) << p; }

// The tree at `src`; `bulk` adds files enough that a first copy of it goes as one stream (or as
// one copy by the host's tar within the host).
inline void make_tree(const fs::path& src, bool bulk) {
  const std::pair<const char*, unsigned> files[] = {{"private", 0644},    {"closed/inner.txt", 0644},
                                                    {"exec_on.sh", 0644}, {"exec_off.sh", 0755},
                                                    {"changed", 0644},    {"guarded", 0644},
                                                    {"untouched", 0644}};
  for (const auto& [rel, bits] : files) {
    write_all(src / rel, fmt::format("{}\n", rel));
    set_bits(src / rel, bits);
  }
  if (bulk) {
    for (int i = 0; i < kBulk; ++i) write_all(src / "bulk" / fmt::format("f{:03}", i), fmt::format("bulk {}\n", i));
  }
  set_bits(src / "closed", 0755);
  set_bits(src, 0755);
  for (const auto& entry : fs::recursive_directory_iterator(src)) set_mtime(entry.path(), kMade);
  set_mtime(src, kMade);
}

// What changes after the first copy. At the source: bits alone on files and a folder, bits and
// bytes on one file, bytes alone on another, a new file and a new folder. At the destination: the
// owner makes the file whose bytes change at the source private.
inline void change_trees(const fs::path& src, const fs::path& to) {
  set_bits(src / "private", 0600);
  set_bits(src / "closed", 0750);
  set_bits(src / "exec_on.sh", 0755);
  set_bits(src / "exec_off.sh", 0644);
  write_all(src / "changed", "changed bytes\n");
  set_bits(src / "changed", 0600);
  set_mtime(src / "changed", kChanged);
  write_all(src / "guarded", "guarded bytes\n");
  set_mtime(src / "guarded", kChanged);
  set_bits(to / "guarded", 0600);
  write_all(src / "fresh", "fresh\n");
  set_bits(src / "fresh", 0640);
  set_mtime(src / "fresh", kMade);
  write_all(src / "opened" / "inner.txt", "opened\n");
  set_bits(src / "opened" / "inner.txt", 0604);
  set_bits(src / "opened", 0700);
  set_mtime(src / "opened" / "inner.txt", kMade);
  set_mtime(src / "opened", kMade);
}

// The bits each entry has after the copy made again: those it had where the copy found it (the
// folders that stood and the files left alone or replaced), the source's where the copy made it,
// and `mode` on every file when the copy gives one (a new folder then has what the side gives it,
// which is not looked at).
inline std::map<std::string, std::optional<unsigned>> bits_again(bool bulk, std::optional<unsigned> mode) {
  const auto file = [&](unsigned own) -> std::optional<unsigned> { return mode ? *mode : own; };
  std::map<std::string, std::optional<unsigned>> want = {
      {".", 0755},
      {"private", file(0644)},
      {"closed", 0755},
      {"closed/inner.txt", file(0644)},
      {"exec_on.sh", file(0644)},
      {"exec_off.sh", file(0755)},
      {"changed", file(0644)},
      {"guarded", file(0600)},
      {"untouched", file(0644)},
      {"fresh", file(0640)},
      {"opened", mode ? std::nullopt : std::optional<unsigned>(0700)},
      {"opened/inner.txt", file(0604)},
  };
  if (bulk) {
    want["bulk"] = 0755;
    for (int i = 0; i < kBulk; ++i) want[fmt::format("bulk/f{:03}", i)] = file(0644);
  }
  return want;
}

// `copy(options)` copies src/. to `to` as JSON, first with no options, then again with `again`
// once both trees changed. The first copy must give what rsync -a gives (where rsync is there to
// say); the second must leave every entry with the bits bits_again names, and the bytes of the
// source, and write only the files whose bytes changed or that are new.
inline void expect_bits_kept(const fs::path& src, const fs::path& to, const fs::path& ref, bool bulk,
                             const std::vector<std::string>& again, std::optional<unsigned> mode,
                             const std::function<ProcessResult(const std::vector<std::string>&)>& copy) {
  ASSERT_NO_FATAL_FAILURE(make_tree(src, bulk));
  {
    SCOPED_TRACE("first copy");
    const ProcessResult r = copy({});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (has_rsync()) {
      fs::create_directories(ref.parent_path());
      const auto rsync = run_process({"rsync", "-a", src.string() + "/", ref.string() + "/"});
      ASSERT_EQ(rsync.exit_code, 0) << rsync.err;
      const auto different = tree_differences(to, ref);
      EXPECT_TRUE(different.empty()) << fmt::format("{}", fmt::join(different, "\n"));
    }
  }
  SCOPED_TRACE("the copy made again");
  ASSERT_NO_FATAL_FAILURE(change_trees(src, to));
  const ProcessResult r = copy(again);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json result = Json::parse(r.out);
  EXPECT_EQ(result.value("files", -1), kWrittenAgain) << r.out;
  EXPECT_EQ(result.value("unchanged", -1), kFiles - kWrittenAgain + (bulk ? kBulk : 0)) << r.out;
  const auto want = bits_again(bulk, mode);
  std::vector<std::string> wrong;
  const auto look = [&](const fs::path& p, const std::string& rel) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const auto expected = want.find(rel);
    if (expected == want.end()) {
      wrong.push_back(fmt::format("{}: bits {:o}, not in the source", rel, st.st_mode & 07777));
    } else if (expected->second && (st.st_mode & 07777) != *expected->second) {
      wrong.push_back(fmt::format("{}: bits {:o}, not {:o}", rel, st.st_mode & 07777, *expected->second));
    }
    if (S_ISREG(st.st_mode) && read_file(p) != read_file(src / rel)) wrong.push_back(rel + ": not the source's bytes");
  };
  look(to, ".");
  for (const auto& entry : fs::recursive_directory_iterator(to)) look(entry.path(), fs::relative(entry.path(), to).string());
  for (const auto& [rel, bits] : want) {
    if (!fs::exists(fs::symlink_status(rel == "." ? to : to / rel))) wrong.push_back(rel + ": missing");
  }
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "\n"));
}

}  // namespace mode_change
}  // namespace pelk::test

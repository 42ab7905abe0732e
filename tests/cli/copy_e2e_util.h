// What the copy's end-to-end tests share: writing files, times to whole seconds, a look for partial
// files left behind, a snapshot of a tree (kind, bytes or link text, bits and time of each entry) and
// how two trees differ.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk::test {

namespace fs = std::filesystem;

inline void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline bool has_part_file(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".pelk-part")) return true;
  }
  return false;
}

inline void set_mtime(const fs::path& p, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline time_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtime;
}

// Every entry below a folder: its kind, bytes or link text, bits and time.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    std::string what = S_ISLNK(st.st_mode)  ? "link " + fs::read_symlink(entry.path()).string()
                       : S_ISDIR(st.st_mode) ? std::string("dir")
                                             : "file " + read_file(entry.path());
    entries[fs::relative(entry.path(), root).string()] =
        fmt::format("{} mode {:o} time {}", what, st.st_mode & 07777, S_ISLNK(st.st_mode) ? 0 : st.st_mtime);
  }
  return entries;
}

// How the tree at `got` differs from the one at `want`, entry by entry, the folders themselves
// included: kind, bytes (told apart by their hash), link text, bits and time.
inline std::vector<std::string> tree_differences(const fs::path& got, const fs::path& want) {
  const auto entries = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    const auto add = [&](const fs::path& p, const std::string& rel) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return;
      std::string what = S_ISLNK(st.st_mode)  ? "a link to " + fs::read_symlink(p).string()
                         : S_ISDIR(st.st_mode) ? std::string("a folder")
                                               : fmt::format("a file of bytes {:x}", std::hash<std::string>{}(read_file(p)));
      out[rel] = fmt::format("{}, bits {:o}, time {}", what, st.st_mode & 07777, S_ISLNK(st.st_mode) ? 0 : st.st_mtime);
    };
    add(root, ".");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      add(it->path(), fs::relative(it->path(), root).string());
    }
    return out;
  };
  const auto a = entries(got);
  const auto b = entries(want);
  std::vector<std::string> out;
  for (const auto& [rel, what] : a) {
    const auto found = b.find(rel);
    if (found == b.end()) out.push_back(fmt::format("{}: {}, not in the other", rel, what));
    else if (found->second != what) out.push_back(fmt::format("{}: {}; the other's {}", rel, what, found->second));
  }
  for (const auto& [rel, what] : b) {
    if (!a.contains(rel)) out.push_back(fmt::format("{}: missing; the other's {}", rel, what));
  }
  return out;
}

}  // namespace pelk::test

// What the copy's end-to-end tests share: writing files, times to whole seconds, a look for partial
// files left behind, and a snapshot of a tree (kind, bytes or link text, bits and time of each entry).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

}  // namespace pelk::test

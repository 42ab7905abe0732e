/*
 * Maps each path relative to the root to a text built from lstat, plus the link target or file
 * content, so two trees compare as two maps. An iteration error turns the iterator into the end
 * one, so an unreadable root gives an empty map.
 */
#include "support/tree_state.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace pelk::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree_state(const fs::path& root, bool skip_partial_names) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (skip_partial_names && it->path().filename().string().ends_with(".pelk-part")) {
      // Skipping the entry alone would still let the iterator descend and list what a partial
      // folder holds.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = fmt::format("{:o} {}:{} t={}", st.st_mode, st.st_uid, st.st_gid, st.st_mtime);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) what += " " + read_file(it->path());
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

std::string tree_state_lines(const std::map<std::string, std::string>& state) {
  std::string text;
  for (const auto& [path, what] : state) text += "\n  " + path + ": " + what;
  return text;
}

}  // namespace pelk::test

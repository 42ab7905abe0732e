// What stands below a folder, entry by entry, as tests that hold two ways of writing a tree to each
// other compare it: each entry's kind and bits, owner, time and content (a link's text).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace pelk::test {

// By path below `root`, links not followed. `skip_partial_names`: names ending in ".pelk-part"
// (runs' partial files and staging folders) are left out, with what they hold.
std::map<std::string, std::string> tree_state(const std::filesystem::path& root, bool skip_partial_names = false);

// The state as lines, one per entry, for a failure message.
std::string tree_state_lines(const std::map<std::string, std::string>& state);

}  // namespace pelk::test

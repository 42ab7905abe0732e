// A file a helper script reads while the test rewrites it.
#pragma once

#include <filesystem>
#include <string>

namespace pelk::test {

// Writes `text` to `path` under another name first, then renames it over: a reader starting
// meanwhile sees the old text or the new one, never half of it.
void write_file_whole(const std::filesystem::path& path, const std::string& text);

}  // namespace pelk::test

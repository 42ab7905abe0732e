/*
 * Replaces a file by renaming a sibling over it, since a rename cannot cross filesystems.
 */
#include "support/whole_file.h"

#include <fstream>

namespace pelk::test {

void write_file_whole(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path next = path.string() + ".new";
  std::ofstream(next, std::ios::binary) << text;
  std::filesystem::rename(next, path);
}

}  // namespace pelk::test

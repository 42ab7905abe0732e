// What the file system says about one name (stat/lstat here, GetFileInformationByHandle on
// Windows), with "nothing has that name" told apart from a name that cannot be examined.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace pelk {

enum class FileKind { Missing, Regular, Directory, Symlink, Other };

struct FileStatus {
  FileKind kind = FileKind::Missing;
  std::uint64_t size = 0;
  // Identity and change stamps, so a cache can tell a rewritten or replaced file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // How many names the file has: a file that must be the only copy of its bytes checks for 1.
  std::uint64_t link_count = 0;

  bool operator==(const FileStatus&) const = default;
};

// Missing only when nothing has that name; any other failure (no access, a file where a folder
// should be) is an IO error with the system's text. Without `follow_links` a link is reported
// as itself.
Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links = true);

// Gives a folder the system's hidden mark where there is one (Windows' hidden attribute); nothing
// elsewhere. Failures are not reported: the mark only keeps the folder out of casual listings.
void mark_hidden(const std::filesystem::path& path);

}  // namespace pelk

/*
 * Renames a file, then syncs the destination's folder so that the new name is on disk too.
 */
#include "platform/file_move.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/fs.h"

namespace pelk {

std::optional<FileMoveFailure> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         bool replace) {
  // RENAME_NOREPLACE refuses an existing target within the rename itself, leaving no gap between
  // check and move.
  const int rc = replace ? ::rename(from.c_str(), to.c_str())
                         : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc == 0) {
    // A bare name such as "a.txt" has no parent path.
    sync_folder(to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path());
    return std::nullopt;
  }
  const int err = errno;
  return FileMoveFailure{err == EBUSY || err == ETXTBSY, system_error_text(err)};
}

}  // namespace pelk

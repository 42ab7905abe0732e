/*
 * Renames in one atomic step that fails, replacing nothing, when the target already exists.
 */
#include "platform/rename_no_replace.h"

#include <fcntl.h>
#include <stdio.h>

namespace pelk {

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace pelk

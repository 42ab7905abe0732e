// Renaming that never replaces what already has the new name (renameat2 with RENAME_NOREPLACE
// here, MoveFileEx without MOVEFILE_REPLACE_EXISTING on Windows), for moving a folder aside.
#pragma once

#include <filesystem>

namespace pelk {

// False when `to` exists or the rename fails for any other reason.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pelk

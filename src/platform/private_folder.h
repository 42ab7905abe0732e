// Folders that hold one user's private files: made owner-only from the start, and the test an
// existing folder must pass before such files go into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace pelk {

// Makes `path` a folder, with any missing parents. The folder itself, when made here, is owner-only
// (0700) from the start; an existing folder is left as it is. Fails with IO "create {}: {}" naming
// the folder (also when something other than a folder is in the way).
Result<void> create_private_folder(const std::filesystem::path& path);

// Why the existing folder `path` must not hold one user's private files, or none when it may: it
// cannot be examined, is a symbolic link (only when links are not followed), is not a folder,
// belongs to another user, or users other than its owner can write into it. The texts read after
// "it": "it belongs to another user".
std::optional<std::string> private_folder_refusal(const std::filesystem::path& path, bool follow_links);

// The refusal above (links followed) for a folder that is to hold one user's private files, after
// giving it the owner-only access list where that ends other users' access: on Windows a folder
// whose list is inherited (one made under C:\ inherits "Authenticated Users: Modify") gets the
// list pelk's own folders have; a list protected on purpose stays. Elsewhere nothing changes.
std::optional<std::string> claim_private_folder(const std::filesystem::path& path);

}  // namespace pelk

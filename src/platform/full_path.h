// The absolute form of a local path as text, without looking at any file: "." and ".." are
// resolved as names (on Windows by GetFullPathNameW, which also turns '/' into '\' and keeps
// drive-relative and \\server\share paths as Windows reads them). A trailing separator stays.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace pelk {

// IO with the system's text when the current folder or the path cannot be had.
Result<std::filesystem::path> absolute_local_path(const std::filesystem::path& path);

}  // namespace pelk

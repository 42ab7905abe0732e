// A C stream that appends to a file made owner-only, never through a symbolic link: for logs
// written a piece at a time.
#pragma once

#include <cstdio>
#include <filesystem>

#include "core/error.h"

namespace pelk {

// The caller closes the stream with std::fclose. IO with the system's text on failure.
Result<std::FILE*> open_append_stream(const std::filesystem::path& path);

}  // namespace pelk

// Where the running program file is, for the features that look beside it (the old data
// folder, the PATH check, the daemon's staged copy, the update's program folder).
#pragma once

#include <filesystem>

#include "core/error.h"

namespace pelk {

// The running executable's full path, read from /proc/self/exe. Fails with IO
// "cannot locate the pelk executable: {}" and the system's text.
Result<std::filesystem::path> locate_executable();

}  // namespace pelk

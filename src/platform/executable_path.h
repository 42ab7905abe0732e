// Where the running program file is, for the features that look beside it (the old data
// folder, the PATH check, the daemon's staged copy, the update's program folder).
#pragma once

#include <filesystem>

#include "core/error.h"

namespace pelk {

// The running executable's full path as the system gives it (/proc/self/exe here), settled by
// settle_program_path. Fails with IO "cannot locate the pelk executable: {}" and the system's text.
Result<std::filesystem::path> locate_executable();

// A program path as the system reported it, made into the one the program stands for: the
// verbatim prefix \\?\ dropped (not from a verbatim UNC path), and a program in a folder named
// "deps" taken as the regular file of its name (else of its name with "_" made "-") in the folder
// above, when one is there.
std::filesystem::path settle_program_path(std::filesystem::path reported);

}  // namespace pelk

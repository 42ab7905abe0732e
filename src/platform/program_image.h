// Whether a file is a program this system can run on this machine: 64-bit ELF for its
// architecture here, a 64-bit PE image for x86-64 on Windows. The updater checks a download with
// it before the file may replace the running program.
#pragma once

#include "core/error.h"
#include "platform/file_handle.h"

namespace pelk {

// False for any other file, a short one included; IO with the system's text when it cannot be read.
Result<bool> is_native_64bit_program(FileHandle& file);

}  // namespace pelk

// The portable file status of an open handle, and the open calls that examine a name, shared by
// the calls that look at names and at open files.
#pragma once

#include <windows.h>

#include <filesystem>

#include "core/error.h"
#include "platform/file_status.h"
#include "platform/windows/unique_handle.h"

namespace pelk::win {

// Reads the status through `h`. A symbolic link or junction opened as itself counts as a link.
Result<FileStatus> status_of_handle(HANDLE h);

// True when `h` is a symbolic link, a junction or another name surrogate opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT).
bool is_name_link(HANDLE h);

// Opens `path` for looking only (attributes, security), folders too, sharing everything; without
// `follow_links` a link is opened as itself. INVALID on failure, with the last error set.
UniqueHandle open_for_examining(const std::filesystem::path& path, bool follow_links, DWORD access = 0);

// FILETIME (100 ns since 1601) as nanoseconds since 1970.
std::int64_t unix_nanoseconds(LARGE_INTEGER filetime);

}  // namespace pelk::win

// UTF-8 text and the system's own error texts at the boundary of the wide (UTF-16) Windows calls.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/windows/copy_path.h"
#include "platform/windows/wide_text.h"

namespace pelk::win {

// IO with that text.
Error windows_error(DWORD code);
inline Error last_windows_error() { return windows_error(::GetLastError()); }

// The errors a short-lived hold of a file by another process gives: access denied (a delete
// pending, a scanner's open), a sharing violation and a lock violation. Worth waiting out.
inline bool is_transient_sharing_error(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace pelk::win

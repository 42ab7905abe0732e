// UTF-8 text and the system's own error texts at the boundary of the wide (UTF-16) Windows calls.
// utf8_from_wide and the bare system text (win32_failure) come from copy_path.h.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/windows/copy_path.h"

namespace pelk::win {

// Code units that are not valid Unicode become U+FFFD, as the system's own conversion does.
std::wstring wide_from_utf8(std::string_view text);

// The system's message for a Windows error code, then " (os error N)": "Access is denied. (os error 5)".
std::string windows_error_text(DWORD code);

// IO with that text.
Error windows_error(DWORD code);
inline Error last_windows_error() { return windows_error(::GetLastError()); }

// The errors a short-lived hold of a file by another process gives: access denied (a delete
// pending, a scanner's open), a sharing violation and a lock violation. Worth waiting out.
inline bool is_transient_sharing_error(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace pelk::win

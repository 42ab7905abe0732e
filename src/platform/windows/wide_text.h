// UTF-8 inside the program, UTF-16 at the Windows API: the conversions, and the system's text
// for an error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace pelk::win {

// Invalid sequences become U+FFFD.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The message for `code` from the system's table, or from the module `from` (libraries such as
// WinHTTP keep their own), without its line end; empty when there is none.
std::string system_message(DWORD code, HMODULE from = nullptr);

// The system's message for `code` (a GetLastError or WSAGetLastError value), then " (os error N)".
std::string error_text(DWORD code);
inline std::string last_error_text() { return error_text(::GetLastError()); }

}  // namespace pelk::win

// The account a process runs as, as SID text ("S-1-5-21-..."), for owner checks and for the
// security descriptors that name this user.
#pragma once

#include <windows.h>

#include <string>

namespace pelk::win {

// Empty when the process or its token cannot be read.
std::wstring process_user_sid(HANDLE process);
inline std::wstring own_user_sid() { return process_user_sid(::GetCurrentProcess()); }

}  // namespace pelk::win

// Pageant, PuTTY's agent, as the SSH agent of last resort: its per-user named pipe, and its older
// window-message interface (a request in a shared-memory block named in a WM_COPYDATA message).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelk::win {

// "\\.\pipe\pageant.{user}.{64 hex}": the user's name, and the SHA-256 of the memory-protected
// word "Pageant", which ties the name to this user's logon without revealing anything.
std::string pageant_pipe_name();

// One request (a whole framed message: length, then body) through Pageant's window; the framed
// answer. IO "Pageant is not running" when it has no window, or what went wrong.
Result<std::vector<std::uint8_t>> pageant_window_request(std::span<const std::uint8_t> framed);

// The names of the window-message interface, for a test that plays Pageant's part.
inline constexpr wchar_t kPageantWindowClass[] = L"Pageant";
inline constexpr std::uintptr_t kPageantCopyDataId = 0x804e50ba;
inline constexpr std::size_t kPageantMaxMessage = 8192;

}  // namespace pelk::win

// The local side of a copy on Windows: the wide path every file call takes (separators made '\',
// the extended-length form "\\?\" for paths too long for the classic limit) and the error a failed
// call becomes (the system's own text, in UTF-8).
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace pelk::win {

// Paths from 248 UTF-16 units on need the extended-length form: folders are refused from there
// (room is kept for an 8.3 file name), files from 260.
inline constexpr std::size_t kClassicPathLimit = 248;

// `path` as the file calls take it. The copy engine joins names with '/', which Windows takes in a
// classic path but not after "\\?\", so every '/' becomes '\' ('/' is never part of a name). A
// path of kClassicPathLimit units or more is made absolute and given the prefix "\\?\" (or
// "\\?\UNC\" for \\server\share); one that has it already is only re-separated.
std::wstring win32_path(const std::filesystem::path& path);

// The extended-length form of every path (the updater's renames by handle take no other): made
// absolute by GetFullPathNameW (a path with the verbatim prefix "\\?\" stays as it is, one that
// cannot be made absolute is taken as given), then "\\?\UNC\" for \\server\share, "\\?\" for
// anything else.
std::wstring extended_length_path(const std::filesystem::path& path);

// GetFullPathNameW: absolute, "." and ".." gone, no file looked at; empty on failure.
std::wstring full_path(const std::wstring& path);

// The extended-length prefix taken off again ("\\?\C:\x" is "C:\x", "\\?\UNC\s\x" is "\\s\x"), for
// paths shown to people and compared as text.
std::wstring without_long_prefix(std::wstring_view path);

// IO with the system's text for `code` (FormatMessageW), trimmed of its line end.
Error win32_failure(DWORD code);

// FILETIME counts 100 ns intervals since 1601-01-01.
inline constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
inline constexpr std::int64_t kTicksPerSecond = 10000000LL;

// Unix seconds as a FILETIME; false for a time before 1601, which a FILETIME cannot hold.
bool file_time_from_unix(std::int64_t seconds, FILETIME& out);

// Whether `code` says that the name or a folder on its way does not exist.
bool is_not_found(DWORD code);

}  // namespace pelk::win

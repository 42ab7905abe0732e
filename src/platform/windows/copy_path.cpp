/*
 * Turns paths into the forms Windows file calls accept, and back, and converts error codes and
 * times. win32_path adds the long prefix only from kClassicPathLimit units on, while
 * extended_length_path adds it at every length; both go through full_path first, since the system
 * does not resolve relative parts after that prefix. When full_path fails, the first returns its
 * re-separated text and the second prefixes the text it was given.
 */
#include "platform/windows/copy_path.h"

#include <algorithm>
#include <cstdint>

namespace pelk::win {
namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

}  // namespace

std::wstring full_path(const std::wstring& path) {
  std::wstring out(std::max<std::size_t>(path.size() + MAX_PATH, 512), L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    // On success the count leaves out the final NUL, but for a short buffer it is the size needed
    // with the NUL, so only n < out.size() means success. A retry can still fall short if the
    // current directory changes in between, hence the loop.
    const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
  return {};
}

std::wstring win32_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.starts_with(kLongPrefix) || text.size() < kClassicPathLimit) return text;
  const std::wstring full = full_path(text);
  if (full.empty()) return text;
  // "\\.\" device paths are left to the system as they are.
  if (full.starts_with(L"\\\\.\\") || full.starts_with(kLongPrefix)) return full;
  // Drops the two leading backslashes, so \\server\share becomes \\?\UNC\server\share.
  if (full.starts_with(L"\\\\")) return std::wstring(kLongUncPrefix) + full.substr(2);
  return std::wstring(kLongPrefix) + full;
}

std::wstring extended_length_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  if (!text.starts_with(kLongPrefix)) {
    if (std::wstring full = full_path(text); !full.empty()) text = std::move(full);
  }
  if (text.starts_with(kLongPrefix)) return text;
  if (text.starts_with(L"\\\\")) return std::wstring(kLongUncPrefix) + text.substr(2);
  return std::wstring(kLongPrefix) + text;
}

std::wstring without_long_prefix(std::wstring_view path) {
  // Tested first because the UNC prefix begins with the plain one.
  if (path.starts_with(kLongUncPrefix)) return L"\\\\" + std::wstring(path.substr(kLongUncPrefix.size()));
  if (path.starts_with(kLongPrefix)) {
    const std::wstring_view rest = path.substr(kLongPrefix.size());
    // Only a drive path loses the prefix: "\\?\Volume{...}\" has no other spelling.
    if (rest.size() >= 2 && rest[1] == L':') return std::wstring(rest);
  }
  return std::wstring(path);
}

Error win32_failure(DWORD code) {
  std::string text = system_message(code);
  if (text.empty()) text = "system error " + std::to_string(code);
  return error_new(ErrorCode::Io, std::move(text));
}

bool file_time_from_unix(std::int64_t seconds, FILETIME& out) {
  // The bounds are checked before multiplying, so neither step overflows; the lowest second
  // accepted, -11644473600, gives 0 ticks.
  if (seconds < -kUnixEpochTicks / kTicksPerSecond || seconds > (INT64_MAX - kUnixEpochTicks) / kTicksPerSecond) {
    return false;
  }
  const auto ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond + kUnixEpochTicks);
  out.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

bool is_not_found(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    // A file where a folder of the path should be.
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

}  // namespace pelk::win

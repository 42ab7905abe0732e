#include "platform/windows/windows_text.h"

#include <fmt/format.h>

namespace pelk::win {

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string windows_error_text(DWORD code) {
  return fmt::format("{} (os error {})", win32_failure(code).message, code);
}

Error windows_error(DWORD code) { return error_new(ErrorCode::Io, windows_error_text(code)); }

}  // namespace pelk::win

/*
 * Fetches the Windows message for an error code and trims it to fit inside a longer line.
 * error_text builds on system_message and also drops the final full stop, so the number can follow
 * directly.
 */
#include "platform/windows/wide_text.h"

#include <fmt/format.h>

namespace pelk::win {

std::string system_message(DWORD code, HMODULE from) {
  const DWORD source = from ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast; LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 as they
  // are, since no arguments are passed.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, from, code, 0,
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) text = narrow({buffer, n});
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string error_text(DWORD code) {
  std::string text = system_message(code);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "system error";
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace pelk::win

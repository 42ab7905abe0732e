/*
 * Reads a variable from the C runtime's wide environment, so its text does not pass through the
 * ANSI code page.
 */
#include "platform/environment_text.h"

#include <cstdlib>

#include "platform/windows/wide_text.h"

namespace pelk {

std::optional<std::string> environment_text(const char* name) {
  std::wstring wide_name = win::wide(name);
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (!value) return std::nullopt;
  return win::narrow(value);
}

}  // namespace pelk

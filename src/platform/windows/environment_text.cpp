#include "platform/environment_text.h"

#include <cstdlib>

#include "platform/windows/utf16_text.h"

namespace pelk {

std::optional<std::string> environment_text(const char* name) {
  std::wstring wide_name = wide_from_utf8(name);
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (!value) return std::nullopt;
  return utf8_from_wide(value);
}

}  // namespace pelk

#include "platform/shared_library.h"

#include <windows.h>

#include <fmt/format.h>

#include "platform/path_text.h"

namespace pelk {

void* load_shared_library(const std::string& file, std::string* why) {
  // The wide call: the file name is UTF-8 text, never the ANSI code page's.
  std::wstring wide = path_from_utf8(file).wstring();
  HMODULE lib = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!lib && why) *why = fmt::format("LoadLibrary failed (error {})", ::GetLastError());
  return reinterpret_cast<void*>(lib);
}

void* shared_library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace pelk

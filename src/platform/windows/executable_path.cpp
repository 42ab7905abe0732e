#include "platform/executable_path.h"

#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "platform/windows/windows_text.h"

namespace pelk {

Result<std::filesystem::path> locate_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return fail(ErrorCode::Io,
                  fmt::format("cannot locate the pelk executable: {}", win::error_text(::GetLastError())));
    }
    // A name that fills the buffer may have been cut short: try again with room to spare.
    if (n < buf.size()) {
      buf.resize(n);
      return settle_program_path(std::filesystem::path(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace pelk

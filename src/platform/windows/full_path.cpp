#include "platform/full_path.h"

#include "platform/windows/copy_path.h"

namespace pelk {

// Not std::filesystem::absolute: it takes \\server\share\x for a path on the current drive.
Result<std::filesystem::path> absolute_local_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  if (text.empty()) text = L".";
  const std::wstring full = win::full_path(text);
  if (full.empty()) return fail(win::win32_failure(::GetLastError()));
  return std::filesystem::path(full);
}

}  // namespace pelk

/*
 * Looks a name up through a handle, reporting a missing one as a default FileStatus rather than an
 * error, and hides a file silently, whether or not that succeeds.
 */
#include "platform/file_status.h"

#include "platform/windows/copy_path.h"
#include "platform/windows/handle_status.h"
#include "platform/windows/windows_text.h"

namespace pelk {

Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links) {
  auto h = win::open_for_examining(path, follow_links);
  if (!h) {
    // Read at once, before another call can overwrite it.
    DWORD err = ::GetLastError();
    // A missing folder on the way is as missing as the name itself.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileStatus{};
    return fail(win::windows_error(err));
  }
  return win::status_of_handle(h.get());
}

void mark_hidden(const std::filesystem::path& path) {
  const std::wstring native = win::win32_path(path);
  const DWORD attributes = ::GetFileAttributesW(native.c_str());
  // The failure value has every bit set, so it must not reach the OR below.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_HIDDEN)) return;
  ::SetFileAttributesW(native.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace pelk

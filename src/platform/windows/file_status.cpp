#include "platform/file_status.h"

#include "platform/windows/handle_status.h"
#include "platform/windows/windows_text.h"

namespace pelk {

Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links) {
  auto h = win::open_for_examining(path, follow_links);
  if (!h) {
    DWORD err = ::GetLastError();
    // A missing folder on the way is as missing as the name itself.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileStatus{};
    return fail(win::windows_error(err));
  }
  return win::status_of_handle(h.get());
}

}  // namespace pelk

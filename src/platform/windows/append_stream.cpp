#include "platform/append_stream.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/windows/handle_status.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/windows_text.h"

namespace pelk {

Result<std::FILE*> open_append_stream(const std::filesystem::path& path) {
  win::OwnerOnlyCreation security(false);
  // Append-only access: every write lands at the end, whoever else writes the log. Shared for
  // everything, so others read it and a rotation renames it while it is open.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::last_windows_error());
  if (win::is_name_link(h)) {
    ::CloseHandle(h);
    return fail(win::windows_error(ERROR_CANT_ACCESS_FILE));
  }
  // Binary: a log line ends with "\n" alone, as on every other system.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return fail(ErrorCode::Io, "cannot attach a stream to the log file");
  }
  std::FILE* f = ::_fdopen(fd, "ab");
  if (!f) {
    ::_close(fd);
    return fail(ErrorCode::Io, "cannot attach a stream to the log file");
  }
  return f;
}

}  // namespace pelk

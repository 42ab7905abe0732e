#include "platform/file_move.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace pelk {

std::optional<FileMoveFailure> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         bool replace) {
  // A running program file cannot be replaced or deleted, but it can be moved: the updater moves
  // it aside first and then moves the new file onto the freed name.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return std::nullopt;
  const DWORD error = ::GetLastError();
  const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
  return FileMoveFailure{busy, win::error_text(error)};
}

}  // namespace pelk

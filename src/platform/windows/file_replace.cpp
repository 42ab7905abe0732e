#include "platform/file_replace.h"

#include <windows.h>

#include <thread>

#include "platform/windows/windows_text.h"

namespace pelk {
namespace {

// One attempt; 0 or the Windows error.
DWORD move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the new name is on the disk, so no folder flush follows.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  DWORD err = ::GetLastError();
  // A target another process has open (with delete sharing: a reader of ours) refuses the move
  // with access denied where the system lacks POSIX rename semantics; ReplaceFileW is made for
  // exactly that: readers keep the old file, new opens find the new one. Held without delete
  // sharing it answers a sharing violation, which the caller waits out.
  if (err == ERROR_ACCESS_DENIED) {
    if (::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) return 0;
    DWORD replace_err = ::GetLastError();
    // Its own codes say only that the target could not be replaced; the move's answer stands then.
    if (replace_err == ERROR_SHARING_VIOLATION || replace_err == ERROR_LOCK_VIOLATION) err = replace_err;
  }
  return err;
}

}  // namespace

Result<void> move_replacing_retrying(const std::filesystem::path& from, const std::filesystem::path& to,
                                     std::uint32_t attempts, std::chrono::milliseconds pause,
                                     const RetryWatch& watch) {
  DWORD err = 0;
  for (std::uint32_t attempt = 1;; ++attempt) {
    err = move_replacing(from, to);
    if (err == 0) return {};
    if (!win::is_transient_sharing_error(err) || attempt >= attempts) break;
    if (watch) watch(attempt);
    std::this_thread::sleep_for(pause);
  }
  return fail(win::windows_error(err));
}

bool delete_file_retrying(const std::filesystem::path& path, std::uint32_t attempts, std::chrono::milliseconds pause,
                          const RetryWatch& watch) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (::DeleteFileW(path.c_str())) return true;
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
    if (!win::is_transient_sharing_error(err) || attempt >= attempts) return false;
    if (watch) watch(attempt);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace pelk

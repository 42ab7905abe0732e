#include "platform/file_lock.h"

#include <windows.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/path_text.h"
#include "platform/windows/handle_status.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/windows_text.h"

namespace pelk {
namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

}  // namespace

// The holder keeps the lock file open with delete access and lets others only read it. So no one
// can delete a living holder's file, even one that looks stale (a holder that forgot to refresh
// keeps its lock rather than share it), and release deletes exactly the file this holder made,
// through its own handle. A holder that dies has its handle closed by the system, and its file is
// then taken over as stale.

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::refresh() const {
  if (!held()) return;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ::SetFileTime(handle_of(fd_), nullptr, nullptr, &now);
}

void FileLock::release() {
  if (!held()) return;
  FILE_DISPOSITION_INFO gone{TRUE};
  ::SetFileInformationByHandle(handle_of(fd_), FileDispositionInfo, &gone, sizeof gone);
  ::CloseHandle(handle_of(fd_));
  fd_ = -1;
  path_.clear();
}

Result<FileLock> acquire_file_lock(const std::filesystem::path& path, const FileLockTiming& timing) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    win::OwnerOnlyCreation security(false);
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, security.attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // A handle fits the descriptor's slot: 64-bit Windows keeps handle values within 32 bits.
      return FileLock(path, static_cast<int>(reinterpret_cast<std::intptr_t>(h)), 0, 0);
    }
    DWORD err = ::GetLastError();
    bool taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS || err == ERROR_SHARING_VIOLATION;
    // A lock file whose delete is still pending refuses access too; a folder we may not write in
    // refuses it while the name is free.
    if (err == ERROR_ACCESS_DENIED) {
      taken = ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES || ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    if (!taken) {
      return fail(ErrorCode::Io, fmt::format("lock {}: {}", path_utf8(path), win::error_text(err)));
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
      LARGE_INTEGER written{};
      written.LowPart = data.ftLastWriteTime.dwLowDateTime;
      written.HighPart = static_cast<LONG>(data.ftLastWriteTime.dwHighDateTime);
      auto age = std::chrono::system_clock::now().time_since_epoch() -
                 std::chrono::nanoseconds(win::unix_nanoseconds(written));
      // Deleting fails while a living holder keeps the file open, so only an abandoned file goes.
      if (age > timing.stale_after && ::DeleteFileW(path.c_str())) continue;
    }
    if (std::chrono::steady_clock::now() - start > timing.wait_limit) {
      return fail(ErrorCode::Busy, fmt::format("lock busy: {}", path_utf8(path)));
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

}  // namespace pelk

#include "platform/file_handle.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "platform/windows/copy_path.h"
#include "platform/windows/handle_status.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/windows_text.h"

namespace pelk {
namespace {

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

std::unexpected<Error> last_failure() { return fail(win::last_windows_error()); }

DWORD creation_of(const FileOpenMode& mode) {
  if (mode.create && mode.exclusive) return CREATE_NEW;
  if (mode.create && mode.truncate) return CREATE_ALWAYS;
  if (mode.create) return OPEN_ALWAYS;
  if (mode.truncate) return TRUNCATE_EXISTING;
  return OPEN_EXISTING;
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// One call moves at most this much, so every count fits a DWORD.
constexpr std::size_t kChunk = 1u << 30;

}  // namespace

// Far past any real end of file (see try_lock).
constexpr std::uint64_t kLockOffset = std::numeric_limits<std::uint64_t>::max() - 1;

void FileHandle::close() {
  if (native_ >= 0) {
    // Closing frees a held lock too, but the system may do that a little later; unlocking
    // first lets a waiting process take it at once. Without a lock this fails harmlessly.
    OVERLAPPED o = at_offset(kLockOffset);
    ::UnlockFileEx(handle_of(native_), 0, 1, 0, &o);
    ::CloseHandle(handle_of(native_));
  }
  native_ = -1;
}

Result<FileHandle> FileHandle::open(const std::filesystem::path& path, const FileOpenMode& mode) {
  DWORD access = 0;
  if (mode.read || (!mode.write && !mode.append)) access |= GENERIC_READ;
  // Append-only access makes every write land at the end, whoever else writes the file.
  if (mode.append) {
    access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  } else if (mode.write) {
    access |= GENERIC_WRITE;
  }
  // Sharing everything keeps the POSIX rules the callers expect: others may read and write the
  // file while it is open here, and rename or delete its name. A file held for its replacement
  // may only be read by others, and the handle itself may rename it.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (mode.for_replace) {
    access |= DELETE;
    share = FILE_SHARE_READ;
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (mode.no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // A file made here is owner-only from its first byte; an existing one keeps its access.
  win::OwnerOnlyCreation security(false);
  const std::wstring name = mode.for_replace ? win::extended_length_path(path) : path.native();
  HANDLE h = ::CreateFileW(name.c_str(), access, share, security.attributes(), creation_of(mode), flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure();
  FileHandle file(reinterpret_cast<std::intptr_t>(h));
  if (mode.no_follow && win::is_name_link(h)) {
    return fail(win::windows_error(ERROR_CANT_ACCESS_FILE));
  }
  // Only a file on a disk: a pipe or a device at the name would hold or swallow what goes through it.
  if (DWORD type = ::GetFileType(h); type != FILE_TYPE_DISK) {
    std::string_view kind = type == FILE_TYPE_PIPE   ? "a named pipe"
                            : type == FILE_TYPE_CHAR ? "a character device"
                                                     : "a special file";
    return fail(ErrorCode::Io, std::string(kind) + ", not a regular file");
  }
  return file;
}

Result<void> FileHandle::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(bytes.size(), kChunk));
    if (!::WriteFile(handle_of(native_), bytes.data(), want, &n, nullptr)) return last_failure();
    if (n == 0) return fail(win::windows_error(ERROR_WRITE_FAULT));
    bytes.remove_prefix(n);
  }
  return {};
}

Result<std::size_t> FileHandle::write_some(std::string_view bytes) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min(bytes.size(), kChunk));
  if (!::WriteFile(handle_of(native_), bytes.data(), want, &n, nullptr)) return last_failure();
  return static_cast<std::size_t>(n);
}

// A synchronous handle moves its position after an offset write too; every caller of the offset
// calls names its offset each time, so no one relies on that position.
Result<void> FileHandle::write_at(std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    DWORD n = 0;
    OVERLAPPED o = at_offset(offset);
    DWORD want = static_cast<DWORD>(std::min(bytes.size(), kChunk));
    if (!::WriteFile(handle_of(native_), bytes.data(), want, &n, &o)) return last_failure();
    if (n == 0) return fail(win::windows_error(ERROR_WRITE_FAULT));
    bytes.remove_prefix(n);
    offset += n;
  }
  return {};
}

Result<void> FileHandle::resize(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(handle_of(native_), FileEndOfFileInfo, &end, sizeof end)) return last_failure();
  return {};
}

Result<FileStatus> FileHandle::status() const { return win::status_of_handle(handle_of(native_)); }

Result<std::size_t> FileHandle::read_at(char* buffer, std::size_t size, std::uint64_t offset) {
  DWORD n = 0;
  OVERLAPPED o = at_offset(offset);
  DWORD want = static_cast<DWORD>(std::min(size, kChunk));
  if (!::ReadFile(handle_of(native_), buffer, want, &n, &o)) {
    // Reading at or past the end is the end, as pread says with 0.
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return last_failure();
  }
  return static_cast<std::size_t>(n);
}

Result<void> FileHandle::read_exact_at(char* buffer, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    auto n = read_at(buffer, size, offset);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(win::windows_error(ERROR_HANDLE_EOF));
    buffer += *n;
    size -= *n;
    offset += *n;
  }
  return {};
}

Result<std::uint64_t> FileHandle::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(native_), &size)) return last_failure();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> FileHandle::sync() {
  if (!::FlushFileBuffers(handle_of(native_))) return last_failure();
  return {};
}

// Windows byte-range locks are mandatory: a locked range refuses others' reads and writes. The
// lock therefore covers one byte far past any real end of file, where it excludes other lockers
// and nothing else, as an advisory lock does.
Result<bool> FileHandle::try_lock() {
  OVERLAPPED o = at_offset(kLockOffset);
  if (::LockFileEx(handle_of(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return fail(win::windows_error(err));
}

}  // namespace pelk

#include "platform/held_file.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/copy_path.h"
#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

// The extended rename class and its flags, which the headers declare only for later targets than
// the build's (the values are the system's own).
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kReplaceIfExists = 0x1;
constexpr DWORD kPosixSemantics = 0x2;

bool is_short_hold(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// One SetFileInformationByHandle rename: the record's fixed part up to FileName, then the target's
// extended-length path and its NUL, all else zero.
DWORD rename_by_handle(HANDLE handle, const std::wstring& target, FILE_INFO_BY_HANDLE_CLASS klass, DWORD flags) {
  const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
  std::vector<std::byte> record(size);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(record.data());
  // The first member is ReplaceIfExists for FileRenameInfo and Flags for FileRenameInfoEx: one
  // DWORD of room either way.
  std::memcpy(record.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = name_bytes;
  std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
  if (::SetFileInformationByHandle(handle, klass, record.data(), static_cast<DWORD>(size))) return ERROR_SUCCESS;
  return ::GetLastError();
}

}  // namespace

Result<void> HeldFile::make_runnable() { return {}; }

std::optional<FileMoveFailure> HeldFile::rename_to(const std::filesystem::path& to, bool replace) {
  HANDLE handle = reinterpret_cast<HANDLE>(file_.native());
  const std::wstring target = win::extended_length_path(to);
  DWORD error = ERROR_SUCCESS;
  if (replace) {
    error = rename_by_handle(handle, target, kFileRenameInfoEx, kReplaceIfExists | kPosixSemantics);
    // A system without the extended class (Windows before 10 1607, Wine) still replaces by the
    // handle, without POSIX semantics: a target in use refuses, and the caller moves it aside.
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
      error = rename_by_handle(handle, target, FileRenameInfo, TRUE);
    }
  } else {
    error = rename_by_handle(handle, target, FileRenameInfo, 0);
  }
  if (error == ERROR_SUCCESS) {
    path_ = to;
    return std::nullopt;
  }
  return FileMoveFailure{is_short_hold(error), win::error_text(error)};
}

}  // namespace pelk

#include "platform/file_copy.h"

#include <windows.h>

#include "platform/fs.h"
#include "platform/windows/handle_status.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/windows_text.h"

namespace pelk {
namespace {

// Copies the bytes from `in` to `out`; 0 or the Windows error.
DWORD copy_bytes(HANDLE in, HANDLE out) {
  static constexpr DWORD kBuffer = 65536;
  std::string buf(kBuffer, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in, buf.data(), kBuffer, &n, nullptr)) return ::GetLastError();
    if (n == 0) return 0;
    DWORD done = 0;
    while (done < n) {
      DWORD w = 0;
      if (!::WriteFile(out, buf.data() + done, n - done, &w, nullptr)) return ::GetLastError();
      if (w == 0) return ERROR_WRITE_FAULT;
      done += w;
    }
  }
}

bool name_exists_error(DWORD err) { return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS; }

// Writes the open file `in` (its basic information `source`) into the new file `to`, made here and
// never in place of anything, owner-only, flushed to the disk. 0 or the Windows error; `to` is
// deleted again on failure.
DWORD copy_into_new_file(HANDLE in, const FILE_BASIC_INFO& source, const std::filesystem::path& to) {
  win::OwnerOnlyCreation security(false);
  win::UniqueHandle out(::CreateFileW(to.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, security.attributes(),
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return ::GetLastError();
  DWORD err = copy_bytes(in, out.get());
  // The copy keeps the source's modification time and its read-only and hidden marks, as the
  // system's own copy does; its access stays owner-only.
  FILE_BASIC_INFO kept{};
  kept.LastWriteTime = source.LastWriteTime;
  kept.LastAccessTime = source.LastAccessTime;
  DWORD marks = source.FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  kept.FileAttributes = marks ? marks : FILE_ATTRIBUTE_NORMAL;
  if (!err && !::FlushFileBuffers(out.get())) err = ::GetLastError();
  if (!err && !::SetFileInformationByHandle(out.get(), FileBasicInfo, &kept, sizeof kept)) err = ::GetLastError();
  if (!out.reset() && !err) err = ::GetLastError();
  if (err) {
    // A read-only mark would refuse the clean-up's delete.
    ::SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(to.c_str());
  }
  return err;
}

// Opens `from` for a copy: a regular file, read by its basic information. `no_follow` sees a link
// as itself, and refuses it.
Result<win::UniqueHandle> open_copy_source(const std::filesystem::path& from, bool no_follow, FILE_BASIC_INFO& source) {
  const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  win::UniqueHandle in(::CreateFileW(from.c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     flags, nullptr));
  if (!in) return fail(win::last_windows_error());
  auto st = win::status_of_handle(in.get());
  if (!st) return fail(st.error());
  if (st->kind != FileKind::Regular) return fail(ErrorCode::Io, "not a regular file");
  if (!::GetFileInformationByHandleEx(in.get(), FileBasicInfo, &source, sizeof source)) {
    return fail(win::last_windows_error());
  }
  return in;
}

}  // namespace

Result<CopyOutcome> copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  FILE_BASIC_INFO source{};
  auto in = open_copy_source(from, true, source);
  if (!in) return fail(in.error());

  if (name_taken(to)) return CopyOutcome{.existed = true};

  const auto temp = atomic_temp_path(to);
  DWORD err = copy_into_new_file(in->get(), source, temp);
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces an entry that appeared meanwhile.
  if (!err && !::MoveFileExW(temp.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    err = ::GetLastError();
    ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(temp.c_str());
  }
  if (name_exists_error(err)) return CopyOutcome{.existed = true};
  if (err) return fail(win::windows_error(err));
  return CopyOutcome{};
}

Result<void> copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
  FILE_BASIC_INFO source{};
  auto in = open_copy_source(from, false, source);
  if (!in) return fail(in.error());
  if (DWORD err = copy_into_new_file(in->get(), source, to)) return fail(win::windows_error(err));
  return {};
}

bool name_taken(const std::filesystem::path& path) {
  // The name itself, not what a link points to.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // Something is there that we may not look at.
  DWORD err = ::GetLastError();
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
  DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(win::windows_error(ERROR_DIRECTORY));
  }
  DWORD err = ::GetLastError();
  if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(win::windows_error(err));
  auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  win::OwnerOnlyCreation security(true);
  if (!::CreateDirectoryW(folder.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(win::last_windows_error());
  }
  return {};
}

}  // namespace pelk

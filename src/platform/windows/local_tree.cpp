#include "platform/local_tree.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <vector>

#include "platform/windows/copy_path.h"
#include "platform/windows/reparse_kind.h"

namespace pelk {
namespace {

using win::UniqueHandle;
using win::win32_failure;
using win::win32_path;

using win::kTicksPerSecond;
using win::kUnixEpochTicks;

// Seconds since 1970, negative before it; whole seconds rounded down.
std::int64_t unix_seconds(LARGE_INTEGER ticks) {
  const std::int64_t since = ticks.QuadPart - kUnixEpochTicks;
  return since >= 0 ? since / kTicksPerSecond : -((-since + kTicksPerSecond - 1) / kTicksPerSecond);
}

// A name opened for its attributes only; the share flags let others go on with it meanwhile.
HANDLE open_for_attributes(const std::wstring& path, bool follow_links, DWORD access = FILE_READ_ATTRIBUTES) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open only with it
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

Result<LocalEntry> entry_of(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return fail(win32_failure(::GetLastError()));
  }
  // Only a reparse point has a tag worth asking for.
  if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(win32_failure(::GetLastError()));
  }
  LocalEntry entry;
  entry.kind = win::kind_from_attributes(basic.FileAttributes, tag.ReparseTag);
  entry.mtime_seconds = unix_seconds(basic.LastWriteTime);
  entry.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return entry;
}

// Names in a folder, "." and ".." left out; also reports whether each one is a real folder (not a
// link to one), for the removal of a tree.
struct FolderName {
  std::wstring name;
  bool is_folder = false;
};

Result<std::vector<FolderName>> folder_entries(const std::filesystem::path& folder) {
  std::wstring pattern = win32_path(folder);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A drive root without a single entry has neither "." nor "..".
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return std::vector<FolderName>{};
    return fail(win32_failure(code));
  }
  std::vector<FolderName> names;
  DWORD code = ERROR_SUCCESS;
  for (;;) {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      // The search reports a reparse point's tag in dwReserved0.
      const FileKind kind = win::kind_from_attributes(found.dwFileAttributes, found.dwReserved0);
      names.push_back(FolderName{std::wstring(name), kind == FileKind::Directory});
    }
    if (!::FindNextFileW(search, &found)) {
      code = ::GetLastError();
      break;
    }
  }
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return fail(win32_failure(code));
  return names;
}

Result<std::wstring> link_text(HANDLE handle) {
  std::string buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
  DWORD got = 0;
  if (!::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    return fail(win32_failure(::GetLastError()));
  }
  buffer.resize(got);
  auto text = win::reparse_link_text(buffer);
  if (!text) return fail(ErrorCode::Io, "not a symbolic link or junction");
  return std::wstring(text->begin(), text->end());
}

// Clears the read-only attribute, which keeps a file from being removed or replaced (POSIX
// removal looks only at the folder's rights).
bool clear_read_only(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return false;
  return ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

Result<void> remove_one(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return {};
  DWORD code = ::GetLastError();
  if (win::is_not_found(code)) return {};
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES) {
    // A link to a folder (or a junction) is removed as a folder; the folder it names stays.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && ::RemoveDirectoryW(path.c_str())) return {};
      return fail(win32_failure(code));
    }
    if (clear_read_only(path)) {
      if (::DeleteFileW(path.c_str())) return {};
      code = ::GetLastError();
    }
  }
  return fail(win32_failure(code));
}

}  // namespace

Result<LocalEntry> local_entry(const std::filesystem::path& path, bool follow_links) {
  UniqueHandle handle(open_for_attributes(win32_path(path), follow_links));
  if (!handle) {
    const DWORD code = ::GetLastError();
    // Followed, a chain of links that never ends names nothing, as a dangling link does.
    if (win::is_not_found(code) || (follow_links && code == ERROR_CANT_RESOLVE_FILENAME)) return LocalEntry{};
    return fail(win32_failure(code));
  }
  return entry_of(handle.get());
}

Result<std::vector<std::string>> local_folder_names(const std::filesystem::path& folder) {
  auto entries = folder_entries(folder);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (const FolderName& entry : *entries) names.push_back(win::narrow(entry.name));
  return names;
}

Result<std::filesystem::path> local_real_path(const std::filesystem::path& path) {
  UniqueHandle handle(open_for_attributes(win32_path(path), true));
  if (!handle) return fail(win32_failure(::GetLastError()));
  // No path is longer than 32,767 units; a system that still wants more cannot name this one.
  constexpr std::size_t kLongestPath = 32768;
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle.get(), out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n > 0 && n < out.size()) {
      out.resize(n);
      return std::filesystem::path(win::without_long_prefix(out));
    }
    // Too small: the size it needs, or ERROR_MORE_DATA without one.
    if (n == 0 && ::GetLastError() != ERROR_MORE_DATA) return fail(win32_failure(::GetLastError()));
    if (out.size() >= kLongestPath) break;
    out.resize(std::min(kLongestPath, std::max<std::size_t>(n + 1, out.size() * 2)));
  }
  // Wine names no path longer than 260 units this way: the full path then stands for it, its links
  // left as they are.
  const std::wstring full = win::full_path(win32_path(path));
  if (full.empty()) return fail(win32_failure(::GetLastError()));
  return std::filesystem::path(win::without_long_prefix(full));
}

Result<std::string> local_read_link(const std::filesystem::path& path) {
  UniqueHandle handle(open_for_attributes(win32_path(path), false, FILE_READ_ATTRIBUTES | FILE_READ_EA));
  if (!handle) return fail(win32_failure(::GetLastError()));
  auto text = link_text(handle.get());
  if (!text) return fail(text.error());
  return win::narrow(*text);
}

Result<void> local_make_folder(const std::filesystem::path& path, std::uint32_t) {
  // The new folder takes the ACL its parent passes on: there are no permission bits to give it.
  if (::CreateDirectoryW(win32_path(path).c_str(), nullptr)) return {};
  return fail(win32_failure(::GetLastError()));
}

Result<void> local_make_link(const std::filesystem::path&, const std::string&) {
  // A copy refuses a link to make on Windows before it asks for one.
  return fail(ErrorCode::Io, "symbolic links are not made on Windows");
}

Result<void> local_remove_file(const std::filesystem::path& path) { return remove_one(win32_path(path)); }

Result<void> local_remove_empty_folder(const std::filesystem::path& path) {
  const std::wstring folder = win32_path(path);
  if (::RemoveDirectoryW(folder.c_str())) return {};
  DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED && clear_read_only(folder)) {
    if (::RemoveDirectoryW(folder.c_str())) return {};
    code = ::GetLastError();
  }
  return fail(win32_failure(code));
}

Result<void> local_remove_tree(const std::filesystem::path& path) {
  const std::wstring top = win32_path(path);
  const DWORD attributes = ::GetFileAttributesW(top.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (win::is_not_found(code)) return {};
    return fail(win32_failure(code));
  }
  // A link or a junction goes as itself: what it names is not part of this tree.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return remove_one(top);
  auto entries = folder_entries(path);
  if (!entries) return fail(entries.error());
  for (const FolderName& entry : *entries) {
    const std::filesystem::path child = path / entry.name;
    auto removed = entry.is_folder ? local_remove_tree(child) : remove_one(win32_path(child));
    if (!removed) return removed;
  }
  if (::RemoveDirectoryW(top.c_str())) return {};
  DWORD code = ::GetLastError();
  if (win::is_not_found(code)) return {};
  if (code == ERROR_ACCESS_DENIED && clear_read_only(top)) {
    if (::RemoveDirectoryW(top.c_str())) return {};
    code = ::GetLastError();
  }
  return fail(win32_failure(code));
}

// A folder's read-only attribute never keeps its entries here, and local_remove_tree clears it
// where it keeps the folder itself.
Result<void> local_remove_built_tree(const std::filesystem::path& path) { return local_remove_tree(path); }

Result<void> local_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring target = win32_path(to);
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(win32_path(from).c_str(), target.c_str(), flags)) return {};
  DWORD code = ::GetLastError();
  // A read-only file in the way is replaced as POSIX rename would replace it.
  if (code == ERROR_ACCESS_DENIED && clear_read_only(target)) {
    if (::MoveFileExW(win32_path(from).c_str(), target.c_str(), flags)) return {};
    code = ::GetLastError();
  }
  return fail(win32_failure(code));
}

Result<void> local_set_mode(const std::filesystem::path&, std::uint32_t, bool) { return {}; }

Result<void> local_set_times(const std::filesystem::path& path, std::int64_t seconds, bool follow_links) {
  FILETIME time{};
  if (!win::file_time_from_unix(seconds, time)) return fail(ErrorCode::Io, "time out of range");
  UniqueHandle handle(open_for_attributes(win32_path(path), follow_links, FILE_WRITE_ATTRIBUTES));
  if (!handle) return fail(win32_failure(::GetLastError()));
  if (!::SetFileTime(handle.get(), nullptr, &time, &time)) return fail(win32_failure(::GetLastError()));
  return {};
}

}  // namespace pelk

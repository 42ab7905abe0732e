/*
 * Turns an open handle into the portable FileStatus. How open_for_examining opened the name
 * decides the answer: is_name_link, which status_of_handle asks first, sees a link only if it was
 * opened as itself, otherwise the target is described.
 */
#include "platform/windows/handle_status.h"

#include "platform/windows/reparse_kind.h"
#include "platform/windows/windows_text.h"

namespace pelk::win {

// A tick is 100 ns: 10,000,000 ticks past the epoch give 1,000,000,000, and earlier times come out
// negative.
std::int64_t unix_nanoseconds(LARGE_INTEGER filetime) { return (filetime.QuadPart - kUnixEpochTicks) * 100; }

bool is_name_link(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  // Name surrogates (symbolic links, junctions) stand for another name, as the copies read them.
  return kind_from_attributes(tag.FileAttributes, tag.ReparseTag) == FileKind::Symlink;
}

Result<FileStatus> status_of_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(last_windows_error());
  // A second query, because the first record has no change time.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return fail(last_windows_error());
  FileStatus st;
  // Tested before the directory bit, which a junction carries too.
  if (is_name_link(h)) {
    st.kind = FileKind::Symlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    st.kind = FileKind::Directory;
  } else if (::GetFileType(h) == FILE_TYPE_DISK) {
    st.kind = FileKind::Regular;
  } else {
    st.kind = FileKind::Other;
  }
  // High 1 and low 5 make 4294967301; the cast widens before the shift.
  st.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  st.device = info.dwVolumeSerialNumber;
  st.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  st.modified_ns = unix_nanoseconds(basic.LastWriteTime);
  st.changed_ns = unix_nanoseconds(basic.ChangeTime);
  st.link_count = info.nNumberOfLinks;
  return st;
}

UniqueHandle open_for_examining(const std::filesystem::path& path, bool follow_links, DWORD access) {
  // Without backup semantics CreateFileW cannot open a folder.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return UniqueHandle(::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    flags, nullptr));
}

}  // namespace pelk::win

#include "platform/stream_file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/windows/copy_path.h"

namespace pelk {
namespace {

using win::win32_failure;
using win::win32_path;

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t native_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Reads and writes go in pieces the system takes in one call.
constexpr std::size_t kMaxPiece = 1u << 30;

// Opens the name itself for writing, never what a link or junction under it names: the name is
// opened as a reparse point and refused when it is one, so nothing is written through it.
Result<HANDLE> open_name_for_writing(const std::filesystem::path& path, DWORD disposition) {
  HANDLE handle = ::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(win32_failure(::GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    return fail(win32_failure(code));
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::CloseHandle(handle);
    return fail(ErrorCode::Io, "the name is a symbolic link or junction, not a file");
  }
  return handle;
}

}  // namespace

StreamFile::StreamFile(StreamFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::CloseHandle(handle_of(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

StreamFile::~StreamFile() {
  if (native_ >= 0) ::CloseHandle(handle_of(native_));
}

Result<StreamFile> StreamFile::open_read(const std::filesystem::path& path) {
  // Others may go on reading, writing, renaming or deleting it, as on POSIX.
  HANDLE handle = ::CreateFileW(win32_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(win32_failure(::GetLastError()));
  return StreamFile(native_of(handle));
}

// The permission bits have no Windows counterpart: the new file takes its folder's ACL.
Result<StreamFile> StreamFile::create(const std::filesystem::path& path, std::uint32_t) {
  auto handle = open_name_for_writing(path, OPEN_ALWAYS);
  if (!handle) return fail(handle.error());
  StreamFile file(native_of(*handle));
  // OPEN_ALWAYS keeps an existing file's bytes: cut them here (CREATE_ALWAYS would also replace a
  // link's own reparse point before it could be refused).
  FILE_END_OF_FILE_INFO end{};
  if (!::SetFileInformationByHandle(*handle, FileEndOfFileInfo, &end, sizeof end)) {
    return fail(win32_failure(::GetLastError()));
  }
  return file;
}

Result<StreamFile> StreamFile::create_new(const std::filesystem::path& path, std::uint32_t) {
  // CREATE_NEW fails on any name that is there, a link's included.
  auto handle = open_name_for_writing(path, CREATE_NEW);
  if (!handle) return fail(handle.error());
  return StreamFile(native_of(*handle));
}

Result<StreamFile> StreamFile::open_write(const std::filesystem::path& path) {
  auto handle = open_name_for_writing(path, OPEN_EXISTING);
  if (!handle) return fail(handle.error());
  StreamFile file(native_of(*handle));
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(*handle, FileStandardInfo, &standard, sizeof standard)) {
    return fail(win32_failure(::GetLastError()));
  }
  if (standard.Directory) return fail(ErrorCode::Io, "not a regular file");
  if (standard.NumberOfLinks != 1) return fail(ErrorCode::Io, "the file has other names (hard links)");
  return file;
}

Result<void> StreamFile::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_of(native_), to, nullptr, FILE_BEGIN)) return fail(win32_failure(::GetLastError()));
  return {};
}

Result<std::string> StreamFile::read_some(std::size_t size) {
  std::string block(std::min(size, kMaxPiece), '\0');
  DWORD got = 0;
  if (!::ReadFile(handle_of(native_), block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_HANDLE_EOF && code != ERROR_BROKEN_PIPE) return fail(win32_failure(code));
    got = 0;
  }
  block.resize(got);
  return block;
}

Result<void> StreamFile::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min(bytes.size() - done, kMaxPiece));
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(native_), bytes.data() + done, piece, &wrote, nullptr)) {
      return fail(win32_failure(::GetLastError()));
    }
    if (wrote == 0) return fail(ErrorCode::Io, "write zero");
    done += wrote;
  }
  return {};
}

Result<void> StreamFile::write_all(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (auto written = write_all(std::string_view(piece)); !written) return written;
  }
  return {};
}

// Local files carry no permission bits on Windows.
Result<void> StreamFile::set_mode(std::uint32_t) { return {}; }

Result<void> StreamFile::set_times(std::int64_t seconds) {
  FILETIME time{};
  if (!win::file_time_from_unix(seconds, time)) return fail(ErrorCode::Io, "time out of range");
  if (!::SetFileTime(handle_of(native_), nullptr, &time, &time)) return fail(win32_failure(::GetLastError()));
  return {};
}

Result<void> StreamFile::sync() {
  if (!::FlushFileBuffers(handle_of(native_))) return fail(win32_failure(::GetLastError()));
  return {};
}

// Windows has no call that starts writing a file back without waiting; FlushFileBuffers in sync()
// does it all at the end.
void StreamFile::start_writeback() {}

Result<void> StreamFile::close() {
  const std::intptr_t native = std::exchange(native_, -1);
  if (native < 0) return {};
  if (!::CloseHandle(handle_of(native))) return fail(win32_failure(::GetLastError()));
  return {};
}

}  // namespace pelk

#include "platform/fs.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <limits>

#include <fmt/format.h>

#include "platform/file_replace.h"
#include "platform/path_text.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/windows_text.h"

namespace pelk {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes everything; 0 or the Windows error.
DWORD write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), want, &n, nullptr)) return ::GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(n);
  }
  return 0;
}

// Creates `path`, which must not exist, and writes the bytes; 0 or the Windows error. The file is
// removed again when anything after its creation fails.
DWORD create_and_write(const std::filesystem::path& path, std::string_view bytes, bool owner_only, bool sync) {
  win::OwnerOnlyCreation security(false);
  // CREATE_NEW fails on any existing name, a symbolic link included, so nothing is written through one.
  win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll,
                                       owner_only ? security.attributes() : nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return ::GetLastError();
  DWORD err = write_all(file.get(), bytes);
  if (!err && sync && !::FlushFileBuffers(file.get())) err = ::GetLastError();
  if (!file.reset() && !err) err = ::GetLastError();
  if (err) ::DeleteFileW(path.c_str());
  return err;
}

bool name_exists_error(DWORD err) { return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS; }

std::unexpected<Error> io_failure(std::string_view what, const std::filesystem::path& path, DWORD err) {
  return fail(ErrorCode::Io, fmt::format("{} {}: {}", what, path_utf8(path), win::error_text(err)));
}

// Up to `max_bytes` of `h`; a broken pipe (the writer closed it) is the end.
Result<std::string> read_handle_start(HANDLE h, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max_bytes - out.size()));
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return fail(win::windows_error(err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// OpenSSH's "/dev/null" idiom, taken as the null device on Windows too.
bool names_posix_null(const std::filesystem::path& path) { return path.generic_wstring() == L"/dev/null"; }

// What a handle that is not a file on a disk stands for: the null device ("NUL"), or another kind
// with its words for the error.
struct HandleKind {
  bool regular = false;
  bool null_device = false;
  std::string_view words;
};

HandleKind kind_of_handle(HANDLE h, const std::filesystem::path& path) {
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK: return {true, false, "a file"};
    case FILE_TYPE_PIPE: return {false, false, "a named pipe"};
    case FILE_TYPE_CHAR: {
      std::wstring stem = path.stem().wstring();
      for (auto& c : stem) c = static_cast<wchar_t>(::towlower(c));
      return {false, stem == L"nul", "a character device"};
    }
    default: return {false, false, "a special file"};
  }
}

std::string not_regular_text(std::string_view words) { return fmt::format("{}, not a regular file", words); }

// Many moves at once (an indexer, a virus scanner) may hold a file for a moment: such a hold is
// waited out for about two seconds before the write gives up.
constexpr std::uint32_t kMoveAttempts = 10;
constexpr std::chrono::milliseconds kMovePause{200};

}  // namespace

std::string system_error_text(int err) { return std::strerror(err); }

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  auto name = target.filename();
  name += fmt::format(".tmp{}.{}", ::GetCurrentProcessId(), counter.fetch_add(1, std::memory_order_relaxed));
  return target.parent_path() / name;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   AtomicWriteOptions options) {
  auto temp = atomic_temp_path(target);
  // The write names the file it wrote, the temporary one, which create_and_write has already removed.
  if (DWORD err = create_and_write(temp, bytes, !options.keep_mode, options.sync_file)) {
    return io_failure("write", temp, err);
  }
  // MoveFileExW replacing the target: the one-step rename over an existing (even open) file.
  if (auto moved = move_replacing_retrying(temp, target, kMoveAttempts, kMovePause); !moved) {
    ::DeleteFileW(temp.c_str());
    return fail(ErrorCode::Io, fmt::format("rename {}: {}", path_utf8(target), moved.error().message));
  }
  return {};
}

Result<CreateResult> create_new_file(const std::filesystem::path& path, std::string_view bytes, int mode) {
  // Only owner-only modes get the owner-only list; a public key (0644) keeps its folder's access.
  DWORD err = create_and_write(path, bytes, (mode & 077) == 0, true);
  if (name_exists_error(err)) return CreateResult{.existed = true};
  if (err) return io_failure("create", path, err);
  return CreateResult{};
}

Result<CreateResult> publish_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = atomic_temp_path(path);
  if (DWORD err = create_and_write(temp, bytes, true, true)) return io_failure("write", path, err);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken: a complete file or none.
  DWORD err = ::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : ::GetLastError();
  if (err) ::DeleteFileW(temp.c_str());
  if (name_exists_error(err)) return CreateResult{.existed = true};
  if (err) return io_failure("create", path, err);
  return CreateResult{};
}

Result<void> restrict_to_owner(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win::last_windows_error());
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return fail(ErrorCode::Io, "refusing to change access through a symbolic link");
  }
  // A folder passes its list on to what is made inside it later.
  return win::restrict_path_to_owner(path, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
}

Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  if (names_posix_null(path)) {
    return fail(ErrorCode::Io, fmt::format("write {}: {}", path_utf8(path), not_regular_text("a character device")));
  }
  win::OwnerOnlyCreation security(false);
  win::UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, security.attributes(),
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return io_failure("write", path, ::GetLastError());
  // A pipe or a device at the name keeps nothing of an append (and a pipe may never take it).
  if (auto kind = kind_of_handle(file.get(), path); !kind.regular) {
    return fail(ErrorCode::Io, fmt::format("write {}: {}", path_utf8(path), not_regular_text(kind.words)));
  }
  DWORD err = write_all(file.get(), bytes);
  if (!err && !::FlushFileBuffers(file.get())) err = ::GetLastError();
  if (!file.reset() && !err) err = ::GetLastError();
  if (err) return io_failure("write", path, err);
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_file_start(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t max_bytes) {
  if (names_posix_null(path)) return std::string();
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(win::last_windows_error());
  // Only a file on a disk is read: a pipe would hold the reader until its writer ends.
  if (auto kind = kind_of_handle(file.get(), path); !kind.regular) {
    if (kind.null_device) return std::string();
    return fail(ErrorCode::Io, not_regular_text(kind.words));
  }
  return read_handle_start(file.get(), max_bytes);
}

Result<std::string> read_stream_start(const std::filesystem::path& path, std::size_t max_bytes) {
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(win::last_windows_error());
  return read_handle_start(file.get(), max_bytes);
}

Result<std::string> read_standard_input_start(std::size_t max_bytes) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return std::string();
  return read_handle_start(in, max_bytes);
}

// The moves above are written through, so the new names are on the disk when they return; a
// folder has nothing more to flush.
void sync_folder(const std::filesystem::path&) {}

// Flushing a whole volume takes an administrator's handle to it.
bool sync_file_system(const std::filesystem::path&) { return false; }

}  // namespace pelk

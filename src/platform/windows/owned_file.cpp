/*
 * Reads a whole file into memory once its opened handle has shown a regular file on a disk, an
 * accepted owner and an access list that lets nobody else change it. Type, ownership and content
 * are all asked of that one handle, so a rename between the steps cannot swap in another file.
 * Each way out carries an outcome, and every refusal or failure adds a text that says why.
 */
#include "platform/owned_file.h"

#include <windows.h>

#include <aclapi.h>

#include <cwctype>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/windows/handle_status.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/windows_text.h"

namespace pelk {
namespace {

using Outcome = OwnedFileRead::Outcome;

OwnedFileRead outcome(Outcome kind, std::string why) {
  return OwnedFileRead{.outcome = kind, .bytes = {}, .why = std::move(why)};
}

// The stem drops folder and extension, so "C:\x\NUL.txt" gives "nul". The name alone proves
// nothing: the caller asks only after the handle has turned out to be a character device.
bool names_null_device(const std::filesystem::path& path) {
  std::wstring stem = path.stem().wstring();
  for (auto& c : stem) c = static_cast<wchar_t>(::towlower(c));
  return stem == L"nul";
}

// OpenSSH for Windows' rule: the owner is the user, LocalSystem or the administrators, and nobody
// else may change the file. None when the file passes.
std::optional<std::string> ownership_refusal(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // owner and dacl point into descriptor, so both must be used before the one LocalFree at the
  // end.
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return fmt::format("its owner cannot be read: {}", win::error_text(rc));
  std::optional<std::string> refusal;
  auto me = win::current_user_sid();
  auto owner_text = win::sid_text(owner);
  // An absent list and a list without entries look alike here; the dacl pointer tells
  // others_may_write which it is.
  auto list = win::access_list_of(descriptor);
  // The first check that fails supplies the text, and a check that cannot be made refuses the file
  // too.
  if (!me) {
    refusal = fmt::format("its owner cannot be checked: {}", me.error().message);
  } else if (!owner_text) {
    refusal = fmt::format("its owner cannot be read: {}", owner_text.error().message);
  } else if (!win::owner_sid_trusted(*owner_text, *me)) {
    refusal = fmt::format("it belongs to another user ({})", *owner_text);
  } else if (!list) {
    refusal = fmt::format("its access list cannot be read: {}", list.error().message);
  } else if (win::others_may_write(*list, dacl != nullptr, *me)) {
    refusal = "other users can write to it";
  }
  ::LocalFree(descriptor);
  return refusal;
}

}  // namespace

OwnedFileRead read_owned_file(const std::filesystem::path& path) {
  // OpenSSH's "/dev/null" idiom, taken as the null device on Windows too.
  if (path.generic_wstring() == L"/dev/null") return OwnedFileRead{.outcome = Outcome::Read, .bytes = {}, .why = {}};
  // Opening never waits, not even for a named pipe; only a file on a disk is read.
  auto file = win::open_for_examining(path, true, GENERIC_READ | READ_CONTROL);
  if (!file) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return outcome(Outcome::Missing, win::error_text(err));
    return outcome(Outcome::Failed, win::error_text(err));
  }
  switch (::GetFileType(file.get())) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE: return outcome(Outcome::NotRegular, "a named pipe");
    case FILE_TYPE_CHAR:
      // The null device counts as an empty file and skips the ownership check.
      if (names_null_device(path)) return OwnedFileRead{.outcome = Outcome::Read, .bytes = {}, .why = {}};
      return outcome(Outcome::NotRegular, "a character device");
    default: return outcome(Outcome::NotRegular, "a special file");
  }
  auto st = win::status_of_handle(file.get());
  if (!st) return outcome(Outcome::Failed, st.error().message);
  if (st->kind == FileKind::Directory) return outcome(Outcome::NotRegular, "a folder");
  if (st->kind != FileKind::Regular) return outcome(Outcome::NotRegular, "a special file");
  if (auto refusal = ownership_refusal(file.get())) return outcome(Outcome::NotOwned, std::move(*refusal));
  OwnedFileRead read{.outcome = Outcome::Read, .bytes = {}, .why = {}};
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      // A failure midway drops the bytes gathered so far, so a caller never gets half a file as a
      // result.
      return outcome(Outcome::Failed, win::error_text(err));
    }
    if (n == 0) break;
    read.bytes.append(buf, n);
  }
  return read;
}

}  // namespace pelk

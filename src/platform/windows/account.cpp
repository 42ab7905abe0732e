// The account this process runs as: its name from GetUserNameW and its profile folder from the
// process token, never from environment variables.
#include "platform/account.h"

#include <windows.h>
#include <userenv.h>

#include <vector>

#include "platform/path_text.h"
#include "platform/windows/wide_text.h"

namespace pelk {

std::optional<std::string> account_name() {
  DWORD size = 0;
  (void)::GetUserNameW(nullptr, &size);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> name(size, L'\0');
  if (!::GetUserNameW(name.data(), &size)) return std::nullopt;
  return win::narrow(std::wstring_view(name.data()));
}

std::optional<std::filesystem::path> account_home() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  (void)::GetUserProfileDirectoryW(token, nullptr, &size);
  std::optional<std::filesystem::path> home;
  if (size > 0) {
    std::vector<wchar_t> folder(size, L'\0');
    if (::GetUserProfileDirectoryW(token, folder.data(), &size) && folder[0] != L'\0') {
      home = path_from_utf8(win::narrow(std::wstring_view(folder.data())));
    }
  }
  ::CloseHandle(token);
  return home;
}

}  // namespace pelk

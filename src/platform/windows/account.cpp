// The account's name from the system (GetUserNameW); the profile folder comes with the Windows
// data-folder work.
#include "platform/account.h"

#include <windows.h>

#include "platform/windows/copy_path.h"

namespace pelk {

std::optional<std::string> account_name() {
  wchar_t name[257];  // the longest user name and its NUL
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetUserNameW(name, &size) || size == 0) return std::nullopt;
  return win::narrow(std::wstring_view(name, size - 1));
}

std::optional<std::filesystem::path> account_home() { return std::nullopt; }

}  // namespace pelk

/*
 * Reads the user SID from a process's token and returns it as text; a failed call at any step
 * gives an empty string.
 */
#include "platform/windows/user_sid.h"

#include <sddl.h>

#include <memory>

#include "platform/windows/unique_handle.h"

namespace pelk::win {

std::wstring process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  UniqueHandle guard(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The sizing call fails by design but still reports the bytes needed, so the size is tested, not
  // its result.
  if (size == 0) return {};
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

}  // namespace pelk::win

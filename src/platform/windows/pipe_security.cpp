/*
 * Reads SIDs from process tokens for deciding whose pipe end is whose. A client is looked up by
 * process id and its user read through current_user_sid, while this process's default owner comes
 * from its own token.
 */
#include "platform/windows/pipe_security.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/windows/owner_security.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/windows_text.h"

namespace pelk::win {
namespace {

Result<std::string> token_owner_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::unexpected(last_windows_error());
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenOwner, nullptr, 0, &size);  // only learns the size
  // At least 64 bytes, so a failed sizing call still leaves a real buffer and the second call
  // reports the error.
  std::vector<unsigned char> buffer(std::max<DWORD>(size, 64), 0);
  if (!::GetTokenInformation(token.get(), TokenOwner, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    return std::unexpected(last_windows_error());
  }
  // `Owner` points into `buffer`, so the text is made before that goes.
  return sid_text(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
}

}  // namespace

Result<std::string> process_user_sid(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::unexpected(last_windows_error());
  UniqueHandle owned(process);
  return current_user_sid(owned.get());
}

Result<std::string> current_default_owner_sid() { return token_owner_sid(::GetCurrentProcess()); }

}  // namespace pelk::win

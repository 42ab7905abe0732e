#include "platform/pipe_security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include "platform/windows/copy_path.h"

namespace pelk {
namespace {

std::unexpected<SocketError> win_fail(DWORD err, std::string_view what) {
  return std::unexpected(SocketError{std::error_code(static_cast<int>(err), std::system_category()),
                                     fmt::format("{}: {}", what, win::win32_failure(err).message)});
}

SocketResult<std::string> sid_text(PSID sid, std::string_view what) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return win_fail(::GetLastError(), what);
  std::string out = win::utf8_from_wide(text);
  ::LocalFree(text);
  return out;
}

// The user (TokenUser) or the default owner (TokenOwner) of an open token.
SocketResult<std::string> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);  // only learns the size
  std::vector<unsigned char> buffer(std::max<DWORD>(size, 64), 0);
  if (!::GetTokenInformation(token, which, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    return win_fail(::GetLastError(), "token");
  }
  PSID sid = which == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner
                                 : reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return sid_text(sid, "token");
}

SocketResult<std::string> process_token_sid(HANDLE process, TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return win_fail(::GetLastError(), "process token");
  auto sid = token_sid(token, which);
  ::CloseHandle(token);
  return sid;
}

}  // namespace

SocketResult<std::string> current_user_sid() { return process_token_sid(::GetCurrentProcess(), TokenUser); }

SocketResult<std::string> current_default_owner_sid() {
  return process_token_sid(::GetCurrentProcess(), TokenOwner);
}

SocketResult<std::string> process_user_sid(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return win_fail(::GetLastError(), fmt::format("process {}", pid));
  auto sid = process_token_sid(process, TokenUser);
  ::CloseHandle(process);
  return sid;
}

SocketResult<std::string> handle_owner_sid(LocalHandle handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetSecurityInfo(static_cast<HANDLE>(handle), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return win_fail(rc, "pipe owner");
  SocketResult<std::string> sid = owner ? sid_text(owner, "pipe owner") : win_fail(ERROR_INVALID_SECURITY_DESCR, "pipe owner");
  ::LocalFree(descriptor);
  return sid;
}

SocketResult<std::string> owner_only_sddl() {
  auto me = current_user_sid();
  if (!me) return std::unexpected(me.error());
  return pipe_sddl(*me);
}

}  // namespace pelk

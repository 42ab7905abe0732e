#include "engine/ssh/auth_trail.h"

#include <algorithm>

#include "engine/ssh/ssh_error.h"
#include "engine/ssh/ssh_prefix.h"

namespace pelk {

std::string_view auth_method_display_name(AuthMethodKind kind) {
  switch (kind) {
    case AuthMethodKind::None: return "None";
    case AuthMethodKind::Password: return "Password";
    case AuthMethodKind::PublicKey: return "PublicKey";
    case AuthMethodKind::HostBased: return "HostBased";
    case AuthMethodKind::KeyboardInteractive: return "KeyboardInteractive";
  }
  return "None";
}

bool AuthTrail::is_open(AuthMethodKind kind) const {
  return !server_allows || std::find(server_allows->begin(), server_allows->end(), kind) != server_allows->end();
}

void AuthTrail::refused(const ssh::AuthMethods& methods) {
  // libssh keeps the list as flags, so the server's own order is not known; this is the order
  // OpenSSH sends them in.
  std::vector<AuthMethodKind> kinds;
  if (methods.none) kinds.push_back(AuthMethodKind::None);
  if (methods.publickey) kinds.push_back(AuthMethodKind::PublicKey);
  if (methods.hostbased) kinds.push_back(AuthMethodKind::HostBased);
  if (methods.password) kinds.push_back(AuthMethodKind::Password);
  if (methods.keyboard_interactive) kinds.push_back(AuthMethodKind::KeyboardInteractive);
  server_allows = std::move(kinds);
}

Error map_ssh_error(const Error& library_error) {
  if (!library_error.message.starts_with(kSshErrorPrefix)) return library_error;
  Error mapped = error_from_ssh(without_ssh_prefix(library_error.message));
  if (library_error.code == ErrorCode::Timeout) mapped.code = ErrorCode::Timeout;
  return mapped;
}

}  // namespace pelk

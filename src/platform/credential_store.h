// The operating system's credential store, where the keyring back end keeps one credential per
// secret: the Windows Credential Manager there; Linux has none here, so preparing fails and the
// file back end is the default.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

// One credential: found by its target ("{secret name}.{service}"), labelled with the user name.
struct CredentialEntry {
  std::string target;
  std::string user;
};

// Size limits of a credential, in UTF-16 code units as the credential store counts them.
inline constexpr std::size_t kCredentialTargetMaxUnits = 32767;
inline constexpr std::size_t kCredentialUserMaxUnits = 513;
inline constexpr std::size_t kCredentialValueMaxUnits = 1280;  // 2560 bytes of UTF-16

// The UTF-16 length of UTF-8 text (characters above U+FFFF count twice).
std::size_t utf16_length(std::string_view utf8);

// The naming and size rules every implementation applies. The messages are the store's own;
// callers put them after "keyring: " or "keyring write failed: ".
Result<CredentialEntry> make_credential_entry(std::string_view service, std::string_view user);
Result<void> check_credential_value(std::string_view value);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Prepares the store on first use; the outcome holds for the life of the object, however many
  // threads ask at once.
  Result<void> prepare();

  // Errors carry the store's own text in their message.
  virtual Result<CredentialEntry> make_entry(std::string_view service, std::string_view user) {
    return make_credential_entry(service, user);
  }
  // None when no credential is stored under the entry.
  virtual Result<std::optional<std::string>> get_password(const CredentialEntry& entry) = 0;
  virtual Result<void> set_password(const CredentialEntry& entry, std::string_view value) = 0;
  // False when no credential was stored under the entry.
  virtual Result<bool> delete_credential(const CredentialEntry& entry) = 0;

 protected:
  virtual Result<void> do_prepare() = 0;

 private:
  std::once_flag prepared_once_;
  Result<void> prepared_;
};

// The process's credential store: the Credential Manager on Windows, where preparing always
// succeeds. On Linux preparing it fails with "no credential store on this system" and every
// operation fails the same way.
CredentialStore& system_credential_store();

}  // namespace pelk

// The Windows Credential Manager: one generic credential of the current user per secret, its
// value stored as UTF-16 code units. Credentials are read, written and deleted by their exact
// target name only; they are never enumerated (the index file lists them).
#include "platform/credential_store.h"

#include <windows.h>
#include <wincred.h>

#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

void wipe(std::wstring& text) {
  if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
}

class WindowsCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(const CredentialEntry& entry) override {
    std::wstring target = win::wide(entry.target);
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_NOT_FOUND) return std::optional<std::string>();
      return fail(ErrorCode::Secret, win::error_text(err));
    }
    std::wstring value(reinterpret_cast<const wchar_t*>(found->CredentialBlob),
                       found->CredentialBlobSize / sizeof(wchar_t));
    if (found->CredentialBlobSize > 0) ::SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
    ::CredFree(found);
    std::optional<std::string> text = win::narrow(value);
    wipe(value);
    return text;
  }

  Result<void> set_password(const CredentialEntry& entry, std::string_view value) override {
    if (auto fits = check_credential_value(value); !fits) return fits;
    std::wstring target = win::wide(entry.target);
    std::wstring user = win::wide(entry.user);
    std::wstring blob = win::wide(value);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    BOOL ok = ::CredWriteW(&cred, 0);
    DWORD err = ok ? 0 : ::GetLastError();
    wipe(blob);
    if (!ok) return fail(ErrorCode::Secret, win::error_text(err));
    return {};
  }

  Result<bool> delete_credential(const CredentialEntry& entry) override {
    std::wstring target = win::wide(entry.target);
    if (::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
    DWORD err = ::GetLastError();
    if (err == ERROR_NOT_FOUND) return false;
    return fail(ErrorCode::Secret, win::error_text(err));
  }

 protected:
  // The Credential Manager is part of every Windows session: nothing to open first.
  Result<void> do_prepare() override { return {}; }
};

}  // namespace

CredentialStore& system_credential_store() {
  static WindowsCredentialStore store;
  return store;
}

}  // namespace pelk

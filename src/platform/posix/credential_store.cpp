// Linux has no credential store here: preparing it fails, so the file back end is the default
// and an explicit keyring fails each operation.
#include "platform/credential_store.h"

namespace pelk {
namespace {

constexpr std::string_view kUnavailable = "no credential store on this system";

class UnavailableCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(const CredentialEntry&) override { return unavailable(); }
  Result<void> set_password(const CredentialEntry&, std::string_view) override { return unavailable(); }
  Result<bool> delete_credential(const CredentialEntry&) override { return unavailable(); }

 protected:
  Result<void> do_prepare() override { return unavailable(); }

 private:
  static std::unexpected<Error> unavailable() { return fail(ErrorCode::Secret, std::string(kUnavailable)); }
};

}  // namespace

CredentialStore& system_credential_store() {
  static UnavailableCredentialStore store;
  return store;
}

}  // namespace pelk

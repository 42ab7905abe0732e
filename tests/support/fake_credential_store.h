// An in-memory credential store with the real store's naming and size rules, so the keyring
// code paths can be tested on a system without one.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace pelk::test {

class FakeCredentialStore final : public CredentialStore {
 public:
  // `prepare_error`: the store cannot be prepared and every use fails with this text.
  explicit FakeCredentialStore(std::optional<std::string> prepare_error = std::nullopt)
      : prepare_error_(std::move(prepare_error)) {}

  Result<std::optional<std::string>> get_password(const CredentialEntry& entry) override;
  Result<void> set_password(const CredentialEntry& entry, std::string_view value) override;
  Result<bool> delete_credential(const CredentialEntry& entry) override;

  // Makes the next get, set or delete fail with `text` (a store fault other than not-found).
  void fail_next(std::string text);
  // The stored credentials by target name.
  std::map<std::string, std::string> credentials() const;

 protected:
  Result<void> do_prepare() override;

 private:
  std::optional<Error> take_fault();

  std::optional<std::string> prepare_error_;
  mutable std::mutex mutex_;
  std::optional<std::string> next_fault_;
  std::map<std::string, std::string> values_;
};

}  // namespace pelk::test

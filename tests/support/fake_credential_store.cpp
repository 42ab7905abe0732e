/*
 * Keeps values in a map by target name, under one mutex. Each get, set or delete first asks
 * take_fault() for a planted failure, which is used up by that one call and leaves the map
 * untouched.
 */
#include "support/fake_credential_store.h"

namespace pelk::test {

Result<void> FakeCredentialStore::do_prepare() {
  if (prepare_error_) return fail(ErrorCode::Secret, *prepare_error_);
  return {};
}

std::optional<Error> FakeCredentialStore::take_fault() {
  // Released on return, because the callers then lock the same non-recursive mutex themselves.
  std::lock_guard lock(mutex_);
  if (!next_fault_) return std::nullopt;
  auto e = error_new(ErrorCode::Secret, *next_fault_);
  next_fault_.reset();
  return e;
}

Result<std::optional<std::string>> FakeCredentialStore::get_password(const CredentialEntry& entry) {
  if (auto fault = take_fault()) return fail(*fault);
  std::lock_guard lock(mutex_);
  auto it = values_.find(entry.target);
  // An absent entry is a success holding an empty optional, not an error.
  if (it == values_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<void> FakeCredentialStore::set_password(const CredentialEntry& entry, std::string_view value) {
  if (auto fault = take_fault()) return fail(*fault);
  // Checked before the map is touched, so a refused value leaves the old one stored.
  if (auto ok = check_credential_value(value); !ok) return ok;
  std::lock_guard lock(mutex_);
  values_[entry.target] = value;
  return {};
}

Result<bool> FakeCredentialStore::delete_credential(const CredentialEntry& entry) {
  if (auto fault = take_fault()) return fail(*fault);
  std::lock_guard lock(mutex_);
  return values_.erase(entry.target) > 0;
}

void FakeCredentialStore::fail_next(std::string text) {
  std::lock_guard lock(mutex_);
  next_fault_ = std::move(text);
}

std::map<std::string, std::string> FakeCredentialStore::credentials() const {
  std::lock_guard lock(mutex_);
  return values_;
}

}  // namespace pelk::test

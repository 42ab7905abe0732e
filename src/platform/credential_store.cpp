/*
 * Checks credential names and values against the store's limits, counted in UTF-16 units although
 * the text arrives as UTF-8. Text over its limit gives a Secret error and is never shortened.
 */
#include "platform/credential_store.h"

#include <fmt/format.h>

namespace pelk {
namespace {

Error too_long(std::string_view what, std::size_t limit) {
  return error_new(ErrorCode::Secret, fmt::format("{} is longer than the credential store's limit of {} characters",
                                                  what, limit));
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (char ch : utf8) {
    auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte from 0xF0 up starts a four-byte character, a surrogate pair in UTF-16.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

Result<CredentialEntry> make_credential_entry(std::string_view service, std::string_view user) {
  CredentialEntry entry{fmt::format("{}.{}", user, service), std::string(user)};
  // The joining dot counts towards this limit too.
  if (utf16_length(entry.target) > kCredentialTargetMaxUnits) return fail(too_long("the target name", kCredentialTargetMaxUnits));
  if (utf16_length(entry.user) > kCredentialUserMaxUnits) return fail(too_long("the user name", kCredentialUserMaxUnits));
  return entry;
}

Result<void> check_credential_value(std::string_view value) {
  if (utf16_length(value) > kCredentialValueMaxUnits) return fail(too_long("the password", kCredentialValueMaxUnits));
  return {};
}

Result<void> CredentialStore::prepare() {
  // A failure is kept as well: later calls return it without trying again.
  std::call_once(prepared_once_, [this] { prepared_ = do_prepare(); });
  return prepared_;
}

}  // namespace pelk

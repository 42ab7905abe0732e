/*
 * Looks up the effective user's entry in the password database and copies one field out of it.
 * Both lookups share one helper that owns the buffer; a failed call, an absent entry and an empty
 * field all give nullopt.
 */
#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace pelk {
namespace {

// The effective user's entry, read with the re-entrant call: several threads may ask at once.
template <class Take>
auto with_own_entry(Take take) -> decltype(take(std::declval<const passwd&>())) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  // The entry's strings point into `buffer`, so `take` has to return copies, not pointers.
  return take(*found);
}

}  // namespace

std::optional<std::string> account_name() {
  return with_own_entry([](const passwd& pw) -> std::optional<std::string> {
    if (!pw.pw_name || !*pw.pw_name) return std::nullopt;
    return std::string(pw.pw_name);
  });
}

std::optional<std::filesystem::path> account_home() {
  return with_own_entry([](const passwd& pw) -> std::optional<std::filesystem::path> {
    if (!pw.pw_dir || !*pw.pw_dir) return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
  });
}

}  // namespace pelk

#include "engine/ssh/key_name.h"

#include <fmt/format.h>

namespace pelk {
namespace {

constexpr std::size_t kMaxNameBytes = 64;

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

Result<void> check_key_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxNameBytes && name.front() != '-';
  for (char c : name) ok = ok && allowed(c);
  if (!ok) {
    return fail(ErrorCode::Usage,
                fmt::format("invalid alias '{}': use letters, digits, '-', '_', '.' (max 64 chars)", name));
  }
  if (name.find_first_not_of('.') == std::string_view::npos) {
    return fail(ErrorCode::Usage, fmt::format("invalid key name '{}': a name made only of dots is not allowed", name));
  }
  return {};
}

}  // namespace pelk

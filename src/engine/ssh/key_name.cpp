#include "engine/ssh/key_name.h"

#include <fmt/format.h>

#include "store/host_validation.h"

namespace pelk {

// Key names follow the alias rule (which also refuses names made only of dots), since they
// become file names in the keys folder and secret names; the refusal calls the name a key's.
Result<void> check_key_name(std::string_view name) {
  if (check_alias(name)) return {};
  return fail(ErrorCode::Usage, fmt::format("invalid key name '{}': {}", name, kNameRuleText));
}

}  // namespace pelk

// The rule a managed key's name passes before it is joined to the keys folder, so that no name
// reaches a file outside it ("../master.key", "..", a path separator).
#pragma once

#include <string_view>

#include "core/error.h"

namespace pelk {

// The host-alias rule (1 to 64 ASCII letters, digits, '-', '_' or '.', not starting with '-'),
// and not made only of dots. Fails with USAGE
// "invalid key name '{}': use letters, digits, '-', '_', '.' (max 64 chars)", no hint.
Result<void> check_key_name(std::string_view name);

}  // namespace pelk

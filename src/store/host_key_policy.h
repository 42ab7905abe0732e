// The host-key policies a host or config.toml may name: "tofu" (trust on first use) or
// "strict" (only keys already known).
#pragma once

#include <string_view>

#include "core/error.h"

namespace pelk {

// Accepts exactly "tofu" or "strict"; anything else (the empty text and other letter cases
// included) is USAGE "invalid host_key_policy '{}': use tofu or strict".
Result<void> check_host_key_policy(std::string_view policy);

}  // namespace pelk

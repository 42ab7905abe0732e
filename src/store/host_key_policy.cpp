/*
 * Compares the policy name exactly and answers a mismatch with a USAGE error that quotes it.
 */
#include "store/host_key_policy.h"

#include <fmt/format.h>

namespace pelk {

Result<void> check_host_key_policy(std::string_view policy) {
  if (policy == "tofu" || policy == "strict") return {};
  return fail(ErrorCode::Usage, fmt::format("invalid host_key_policy '{}': use tofu or strict", policy));
}

}  // namespace pelk

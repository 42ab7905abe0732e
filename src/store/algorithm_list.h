// OpenSSH algorithm-list expressions ("a,b", "+a", "-a*", "^a"): what a host's `algorithms`
// entry makes of a category's default preference list.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

// The list offered for one category, or USAGE "invalid algorithm expression '{}'",
// "unsupported algorithm '{}'" or "algorithm expression leaves no usable algorithms".
Result<std::vector<std::string>> apply_algorithm_expression(std::span<const std::string> defaults,
                                                            std::string_view expression,
                                                            std::span<const std::string> supported);

// Whole-text wildcard match, case-sensitive, by code point: '*' any run, '?' one character.
bool algorithm_pattern_matches(std::string_view pattern, std::string_view name);

}  // namespace pelk

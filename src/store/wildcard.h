// The '*' and '?' wildcard match OpenSSH uses for host patterns and algorithm lists.
#pragma once

#include <string_view>

namespace pelk {

// Whole-text match by code point: '*' any run (also none), '?' exactly one character, anything
// else itself; one backtracking point (the last '*').
bool wildcard_match_code_points(std::u32string_view pattern, std::u32string_view text);

}  // namespace pelk

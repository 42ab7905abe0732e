// Built-in patterns: fixed texts compiled once on first use; one that does not compile is a
// defect of the build and stops the process.
#pragma once

#include <string_view>

#include "core/text/regex.h"

namespace pelk {

Regex compile_fixed_regex(std::string_view pattern);

}  // namespace pelk

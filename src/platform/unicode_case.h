// Unicode simple lower-case mapping of one code point, from the system's own tables (the C
// library's C.UTF-8 locale here, the invariant locale on Windows), whatever the process locale is.
#pragma once

namespace pelk {

// The code point itself when it has no lower-case form or the tables are missing.
char32_t simple_lower_case(char32_t c);

}  // namespace pelk

// Letter case of ASCII letters only: keywords, labels and names that protocols and config files
// compare without regard to case, where Unicode case rules would be wrong (Turkish dotless i).
#pragma once

#include <string>
#include <string_view>

namespace pelk {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace pelk

// The few Unicode text rules the host store needs: white space by the Unicode White_Space
// property, full lower-casing for name comparisons, and code-point iteration over UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// Code points of a UTF-8 text; a byte that does not start a valid sequence becomes U+FFFD.
std::u32string utf8_to_code_points(std::string_view text);
std::string code_points_to_utf8(std::u32string_view points);

bool is_valid_utf8(std::string_view text);
bool is_unicode_white_space(char32_t c);
// Control characters in the Unicode sense: C0, DEL and C1.
bool is_control_char(char32_t c);

// The number of bytes of white space at the start of `text`.
std::size_t white_space_prefix_length(std::string_view text);
// Trims Unicode white space from both ends.
std::string_view trim_unicode_white_space(std::string_view text);
bool contains_unicode_white_space(std::string_view text);
// True when any code point is a control character (line breaks and tabs included).
bool contains_control_char(std::string_view text);

// Lower case by the Unicode rules (full mapping where it differs from the simple one).
std::string unicode_lower(std::string_view text);
// Lower case of ASCII letters only.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace pelk

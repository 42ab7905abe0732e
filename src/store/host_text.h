// The text rules of host names, aliases and OpenSSH config values beyond the shared UTF-8
// helpers (core/text/utf8.h): control characters, white space inside a text, and letter case.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// Code points of a UTF-8 text (ill-formed bytes read as U+FFFD), and back.
std::u32string utf8_to_code_points(std::string_view text);
std::string code_points_to_utf8(std::u32string_view points);

// Control characters in the Unicode sense: C0, DEL and C1.
bool is_control_char(char32_t c);
// True when any code point is a control character (line breaks and tabs included).
bool contains_control_char(std::string_view text);
bool contains_unicode_white_space(std::string_view text);

// Lower case by the Unicode rules (full mapping where it differs from the simple one).
std::string unicode_lower(std::string_view text);

}  // namespace pelk

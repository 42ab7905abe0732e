// Code points to and from UTF-8, for the converters that meet text one character at a time (the
// whole-text conversions are win::wide and win::narrow in wide_text.h).
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// The code point at the front of UTF-8 text: its length in bytes, 0 when the text ends inside
// it, or -1 when the bytes are not UTF-8 (overlong forms and surrogates included).
int utf8_sequence(std::string_view in, char32_t& c);

}  // namespace pelk

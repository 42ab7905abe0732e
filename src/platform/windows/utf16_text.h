// Text crosses into the W calls of Windows as UTF-16 and comes back as UTF-8: the program's text
// is UTF-8 everywhere, never the ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// Invalid UTF-8 bytes become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// Appends one code point as UTF-8.
void append_utf8(char32_t c, std::string& out);

// The code point at the front of UTF-8 text: its length in bytes, 0 when the text ends inside
// it, or -1 when the bytes are not UTF-8 (overlong forms and surrogates included).
int utf8_sequence(std::string_view in, char32_t& c);

// The system's text for a Windows error code, without the trailing line end; "error N" when the
// system has none.
std::string windows_error_text(unsigned long code);

}  // namespace pelk

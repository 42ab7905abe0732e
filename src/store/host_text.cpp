/*
 * Decodes UTF-8 one code point at a time to classify or convert text. The loops have no step of
 * their own: utf8::next moves the index forward.
 */
#include "store/host_text.h"

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "platform/unicode_case.h"

namespace pelk {

std::u32string utf8_to_code_points(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, as a code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out += utf8::next(text, i);
  return out;
}

std::string code_points_to_utf8(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) utf8::append(out, c);
  return out;
}

bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Decodes rather than testing bytes, because U+0080 to U+009F take two bytes in UTF-8.
bool contains_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_control_char(utf8::next(text, i))) return true;
  }
  return false;
}

bool contains_unicode_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (utf8::is_space(utf8::next(text, i))) return true;
  }
  return false;
}

// The result can be longer than the input: U+0130 takes two bytes and its replacement three.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8::next(text, i);
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
    } else if (c == 0x130) {
      // The one unconditional full mapping that differs from the simple one: i + combining dot.
      out += "i\u0307";
    } else {
      utf8::append(out, simple_lower_case(c));
    }
  }
  return out;
}

}  // namespace pelk

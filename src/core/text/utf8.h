// UTF-8 stepping, lossy repair and the Unicode character classes the text helpers share
// (white space, letters and digits), so every helper trims and classifies the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// How the bytes at one position read as UTF-8.
struct Step {
  enum Kind { Valid, Invalid, Truncated } kind;
  // Valid: the sequence's length. Invalid: the length of the maximal ill-formed subpart to
  // replace by one U+FFFD. Truncated: the bytes present (a valid prefix cut by the end).
  std::size_t length;
  char32_t code_point;  // Valid only
};
Step step(std::string_view bytes, std::size_t pos);

// Decodes the character at `pos` and moves `pos` past it; an ill-formed subpart (or a cut
// sequence) reads as U+FFFD.
char32_t next(std::string_view text, std::size_t& pos);
// The character that ends just before `pos`, or none at the start; `pos` must be a boundary.
std::optional<char32_t> previous(std::string_view text, std::size_t pos);

// One code point as UTF-8. Inline because the platform layer, which core links against, writes
// UTF-8 from UTF-16 and code pages with it too.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid(std::string_view bytes);
// Replaces each maximal ill-formed subpart by U+FFFD, the repair of the WHATWG decoder.
std::string to_valid_lossy(std::string_view bytes);
// Appends `bytes` to `out`, repaired; a sequence cut by the end of `bytes` is left in `pending`
// (empty on entry, or holding what the previous call left) for the next call.
void decode_lossy_into(std::string_view bytes, std::string& pending, std::string& out);

// Unicode White_Space.
bool is_space(char32_t c);
// Unicode Alphabetic or Numeric.
bool is_alphanumeric(char32_t c);

std::string_view trim_space(std::string_view text);
std::string_view trim_start_space(std::string_view text);
std::string_view trim_end_space(std::string_view text);

// Largest character boundary at or below `pos`, and smallest at or above it.
std::size_t floor_boundary(std::string_view text, std::size_t pos);
std::size_t ceil_boundary(std::string_view text, std::size_t pos);

}  // namespace pelk::utf8

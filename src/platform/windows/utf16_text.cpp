/*
 * Converts between UTF-8 and UTF-16 one code point at a time, replacing what is malformed with
 * U+FFFD instead of failing. wide repeatedly takes a code point off the front of its view and
 * appends it as one or two units; narrow joins surrogate pairs itself before encoding.
 * utf8_sequence holds the decoding rules.
 */
#include "platform/windows/utf16_text.h"

#include "platform/windows/wide_text.h"

#include <windows.h>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace pelk {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(char32_t c, std::wstring& out) {
  if (c < 0x10000) {
    out += static_cast<wchar_t>(c);
  } else {
    // U+1F600 becomes 0xF600 here, which gives the pair D83D DE00.
    c -= 0x10000;
    out += static_cast<wchar_t>(0xD800 | (c >> 10));
    out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
  }
}

// One code point from the front of `s`, or U+FFFD for one byte that starts no valid sequence.
char32_t take_code_point(std::string_view& s) {
  char32_t c = 0;
  int len = utf8_sequence(s, c);
  // A cut-off sequence (0) is treated like a bad one (-1). Dropping a single byte keeps the loop
  // in wide moving and lets decoding resume at the next byte, so a lone E2 82 gives two U+FFFD.
  if (len <= 0) {
    s.remove_prefix(1);
    return kReplacement;
  }
  s.remove_prefix(static_cast<std::size_t>(len));
  return c;
}

}  // namespace

// `in` must not be empty, since its first byte is read unchecked. `c` may hold a partial value
// when the result is not positive.
int utf8_sequence(std::string_view in, char32_t& c) {
  auto b0 = static_cast<unsigned char>(in[0]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : -1;
  if (len < 0) return -1;
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= in.size()) return 0;
    auto b = static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return -1;
    c = (c << 6) | (b & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by `len`; C0 80 decodes to 0, below 0x80,
  // and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  return len;
}

namespace win {

std::wstring wide(std::string_view text) {
  std::wstring out;
  // No input byte yields more than one UTF-16 unit, so this is enough for the whole result.
  out.reserve(text.size());
  while (!text.empty()) append_utf16(take_code_point(text), out);
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    // A high surrogate counts only with a low one right after it; otherwise it falls through and
    // is replaced alone, and the next unit is looked at afresh.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8::append(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    utf8::append(out, c >= 0xD800 && c <= 0xDFFF ? kReplacement : c);
  }
  return out;
}

}  // namespace win

}  // namespace pelk

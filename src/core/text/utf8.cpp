/*
 * Reads UTF-8 one sequence at a time and builds validation, repair, trimming and boundary search
 * on top. step judges the bytes at a position, and next turns its verdict into one code point; the
 * loops here advance by the length it reports. Validation and repair pass over ASCII runs in
 * words. A sequence cut between chunks is kept in a buffer the caller owns, so separate streams
 * need separate buffers.
 */
#include "core/text/utf8.h"

#include <bit>
#include <cstdint>

#include "core/text/byte_words.h"
#include "core/text/fixed_regex.h"

namespace pelk::utf8 {
namespace {

// Past the ASCII byte at `i` and those right after it, a word at a time up to the first byte
// that is not ASCII.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
  while (i + 8 <= bytes.size()) {
    std::uint64_t high = load_word(bytes.data() + i) & kByteHighs;
    // Relies on load_word putting the first byte in the lowest bits. If the third byte is the
    // first non-ASCII one, the lowest set bit is 23, and 23 / 8 gives offset 2.
    if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

// `pos` must be below bytes.size(), as the first byte is read unchecked. The length is at least 1
// whatever the kind, so a loop that adds it makes progress.
Step step(std::string_view bytes, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = at(pos);
  if (b0 < 0x80) return {Step::Valid, 1, b0};
  std::size_t need;
  // Bounds for the second byte only; later ones take 0x80 to 0xBF. Raising `lo` after 0xE0 or 0xF0
  // rejects characters written longer than needed.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // 0x80 to 0xBF cannot start a sequence, and 0xC0 and 0xC1 could only encode ASCII in two bytes.
  if (b0 < 0xC2) {
    return {Step::Invalid, 1, 0};
  } else if (b0 < 0xE0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    cp = b0 & 0x0F;
  } else if (b0 < 0xF5) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    cp = b0 & 0x07;
  } else {
    return {Step::Invalid, 1, 0};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= bytes.size()) return {Step::Truncated, k, 0};
    unsigned char b = at(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The length leaves out the offending byte, so it is read again as a possible start: E2 41
    // gives one replacement and then "A".
    if (b < l || b > h) return {Step::Invalid, k, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Step::Valid, need + 1, cp};
}

char32_t next(std::string_view text, std::size_t& pos) {
  Step s = step(text, pos);
  pos += s.length;
  return s.kind == Step::Valid ? s.code_point : kReplacement;
}

std::optional<char32_t> previous(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  // Looks for the lead byte at most four bytes back, the longest a sequence can be.
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t p = start;
  char32_t c = next(text, p);
  // A stray continuation byte reads as one replacement character.
  return p == pos ? c : kReplacement;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i = skip_ascii(bytes, i);
      continue;
    }
    Step s = step(bytes, i);
    // A sequence cut by the end fails here too, as there is no later chunk to finish it.
    if (s.kind != Step::Valid) return false;
    i += s.length;
  }
  return true;
}

void decode_lossy_into(std::string_view bytes, std::string& pending, std::string& out) {
  std::size_t i = 0;
  // Finish the sequence the previous chunk cut, one byte at a time.
  while (!pending.empty()) {
    // On entry `pending` holds a valid but unfinished prefix, so it can only turn invalid after a
    // byte was taken from this chunk, and stepping `i` back stays in range. With E2 pending and a
    // chunk "A", one replacement is written and "A" is read again below.
    Step s = step(pending, 0);
    if (s.kind == Step::Valid) {
      out += pending;
      pending.clear();
    } else if (s.kind == Step::Invalid) {
      out += "\xEF\xBF\xBD";
      // Only the byte just taken can have broken the sequence: give it back to the chunk.
      if (s.length < pending.size()) --i;
      pending.clear();
    } else if (i < bytes.size()) {
      pending += bytes[i++];
    } else {
      return;
    }
  }
  // Start of the repaired-free stretch not yet copied; it goes out in one append at the next bad
  // sequence or at the end.
  std::size_t run = i;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i = skip_ascii(bytes, i);  // ASCII is valid as it stands
      continue;
    }
    Step s = step(bytes, i);
    if (s.kind == Step::Valid) {
      i += s.length;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    if (s.kind == Step::Truncated) {
      // Held back without a replacement, since the next chunk may complete it; at most three
      // bytes.
      pending.assign(bytes.substr(i));
      return;
    }
    out += "\xEF\xBF\xBD";
    i += s.length;
    run = i;
  }
  out.append(bytes.substr(run, i - run));
}

std::string to_valid_lossy(std::string_view bytes) {
  std::string out, pending;
  out.reserve(bytes.size());
  decode_lossy_into(bytes, pending, out);
  // No chunk follows, so a cut tail becomes a single replacement.
  if (!pending.empty()) out += "\xEF\xBF\xBD";
  return out;
}

bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds capitals onto small letters; neighbours stay outside the range, as "@"
  // becomes 0x60 and "[" becomes 0x7B.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  static const Regex class_re = compile_fixed_regex(R"(^[\p{Alphabetic}\p{N}]$)");
  std::string one;
  append(one, c);
  return class_re.is_match(one);
}

std::string_view trim_end_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    // If decoding stops short of `end`, stray bytes follow the character, and trimming ends there:
    // a space followed by a lone 0x80 is kept whole.
    if (!is_space(next(text, p)) || p != end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_start_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t p = pos;
    if (!is_space(next(text, p))) break;
    pos = p;
  }
  return text.substr(pos);
}

std::string_view trim_space(std::string_view text) { return trim_end_space(trim_start_space(text)); }

std::size_t floor_boundary(std::string_view text, std::size_t pos) {
  // Also keeps the read of text[pos] below in range.
  if (pos >= text.size()) return text.size();
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// In "a€b" the euro sign fills bytes 1 to 3, so position 2 moves up to 4 here and down to 1 in
// floor_boundary. A position past the end comes back unchanged.
std::size_t ceil_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace pelk::utf8

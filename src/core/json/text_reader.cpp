/*
 * Scans JSON text with one cursor, pos_, which the parse steps share. A step starts with the
 * cursor on the first byte of its token and, on success, leaves it just past the last one. On
 * failure the cursor stays where the fault was noticed, because error() and peek_error() work out
 * line and column from it; moving the cursor before or after a check therefore changes the
 * reported place. skip_value combines the string, number and literal steps to walk a whole value
 * with its own stack of open containers.
 */
#include "core/json/text_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "core/text/utf8.h"

namespace pelk {

namespace js = json_syntax;

namespace {

bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

// Gives -1 for a byte that is no hex digit, so that 0 stays a real digit value; hex_escape tests
// for the negative.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a literal that from_chars found out of range is too large (else it is too small and reads as 0).
bool overflows(std::string_view literal) {
  std::size_t i = 0;
  if (i < literal.size() && literal[i] == '-') ++i;
  long long first_digit_exp = 0;  // decimal exponent of the first non-zero digit, before the 'e' part
  bool seen_nonzero = false, after_point = false;
  long long int_digits = 0, leading_frac_zeros = 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    char c = literal[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    // Finds the decimal place of the first non-zero digit: digits before the point count from that
    // digit on, while after the point only the zeros ahead of it count.
    if (!after_point) {
      if (seen_nonzero || c != '0') ++int_digits;
      if (c != '0') seen_nonzero = true;
    } else if (!seen_nonzero) {
      if (c == '0') ++leading_frac_zeros;
      else seen_nonzero = true;
    }
  }
  // With no non-zero digit the value is zero whatever the exponent says, so it cannot be too
  // large.
  if (!seen_nonzero) return false;
  // "123" has 3 integer digits and gives 2 (1.23e2); "0.00123" has 2 leading zeros after the point
  // and gives -3 (1.23e-3).
  first_digit_exp = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
  long long exp = 0;
  if (i < literal.size()) {
    ++i;
    bool neg = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) neg = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // Stops adding digits once the exponent reaches a billion, so a very long exponent cannot
      // overflow the integer; the sign of the final sum is already settled by then for literals of
      // ordinary length.
      if (exp < 1'000'000'000) exp = exp * 10 + (literal[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // A rough test is enough because the literal is already known to be out of range, hence far from
  // 1 in one direction: "0.00123e400" gives -3 + 400 = 397, too large, and "123e-400" gives 2 -
  // 400 = -398, too small.
  return first_digit_exp + exp > 0;
}

}  // namespace

std::string DecodeError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

JsonPosition JsonTextReader::position_of(std::size_t index) const {
  JsonPosition p{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

std::optional<unsigned char> JsonTextReader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return std::nullopt;
}

// The error carries the cursor's place, which is the end of the checked run, not the place of the
// bad byte.
DecodeStatus JsonTextReader::check_utf8(std::size_t from, std::size_t to) const {
  if (!utf8::is_valid(text_.substr(from, to - from))) return decode_fail(error(js::kInvalidCodePoint));
  return {};
}

// Expects the cursor just past the 'u'. With fewer than four bytes left it moves to the end of the
// text first, so the error points there.
Decoded<unsigned> JsonTextReader::hex_escape() {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return decode_fail(error(js::kEofString));
  }
  unsigned value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_ + k]));
    // A bad digit is only remembered here: all four bytes are taken before the failure is
    // reported, which puts the error after the fourth. For "00e9" the value grows 0, 0, 14, 233.
    if (h < 0) ok = false;
    value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return decode_fail(error(js::kInvalidEscape));
  return value;
}

DecodeStatus JsonTextReader::parse_string(std::string* out) {
  ++pos_;  // the opening quote
  // `run` marks the first plain byte not yet checked and copied. Plain stretches are handled in
  // one piece, at the next backslash or the closing quote.
  std::size_t run = pos_;
  auto flush = [&](std::size_t end) -> DecodeStatus {
    if (auto ok = check_utf8(run, end); !ok) return ok;
    if (out) out->append(text_.data() + run, end - run);
    return {};
  };
  for (;;) {
    if (pos_ >= text_.size()) return decode_fail(error(js::kEofString));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (auto ok = flush(pos_); !ok) return ok;
      ++pos_;
      return {};
    }
    // Raw control bytes must be written as escapes. This returns before the current run is
    // flushed, so it is reported ahead of any invalid UTF-8 earlier in that run.
    if (c < 0x20) {
      ++pos_;
      return decode_fail(error(js::kControlCharacter));
    }
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they pass here and cannot be
    // mistaken for a quote or a backslash.
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (auto ok = flush(pos_); !ok) return ok;
    ++pos_;
    if (pos_ >= text_.size()) return decode_fail(error(js::kEofString));
    char esc = text_[pos_++];
    char plain = 0;
    switch (esc) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return decode_fail(error(js::kInvalidEscape));
    }
    if (esc != 'u') {
      if (out) *out += plain;
      // The next run begins after the escape; otherwise the next flush would copy the escape's
      // source text as well.
      run = pos_;
      continue;
    }
    auto n = hex_escape();
    if (!n) return decode_fail(n.error());
    unsigned cp = *n;
    // A low surrogate is valid only as the second half of a pair, which the branch below reads.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return decode_fail(error(js::kLoneSurrogate));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return decode_fail(error(js::kEofString));
        // The byte is taken before it is compared, so the error position includes the byte that
        // did not match.
        if (text_[pos_++] != want) return decode_fail(error(js::kUnexpectedEndOfHexEscape));
      }
      auto n2 = hex_escape();
      if (!n2) return decode_fail(n2.error());
      if (*n2 < 0xDC00 || *n2 > 0xDFFF) return decode_fail(error(js::kLoneSurrogate));
      // Each half supplies 10 bits: D83D and DE00 give (0x3D << 10) | 0x200 = 0xF600, and adding
      // 0x10000 makes 0x1F600.
      cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
    }
    if (out) utf8::append(*out, cp);
    run = pos_;
  }
}

// Stops at the first byte that cannot continue the number and leaves it to the caller: "12]" gives
// 12 with the cursor on the bracket.
Decoded<JsonNumber> JsonTextReader::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return decode_fail(error(js::kEofValue));
  char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" go on.
    if (is_digit(peek())) return decode_fail(peek_error(js::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return decode_fail(error(js::kInvalidNumber));
  }
  std::size_t int_end = pos_;
  bool is_float = false;
  if (peek() == '.') {
    ++pos_;
    is_float = true;
    if (!is_digit(peek())) return decode_fail(peek_error(peek() ? js::kInvalidNumber : js::kEofValue));
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    is_float = true;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= text_.size()) return decode_fail(error(js::kEofValue));
    if (!is_digit(peek())) {
      ++pos_;
      return decode_fail(error(js::kInvalidNumber));
    }
    while (is_digit(peek())) ++pos_;
  }
  std::string_view literal = text_.substr(start, pos_ - start);
  // Integers stay exact while they fit: up to 18446744073709551615 unsigned and down to
  // -9223372036854775808 signed. Larger ones fall through and are read as a double, as is anything
  // with a point or an exponent, even "1.0".
  if (!is_float) {
    std::string_view digits = text_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc{}) {
      if (!negative) return JsonNumber::from_u64(magnitude);
      // A negative zero reads as the integer 0.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // Subtracts in unsigned arithmetic, where wrapping is defined, because the smallest value
        // has no positive counterpart: magnitude 9223372036854775808 wraps to itself and converts
        // to the minimum.
        return JsonNumber::from_i64(static_cast<std::int64_t>(0 - magnitude));
      }
    }
  }
  double value = 0;
  auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // This code covers both directions, so overflows() tells them apart: "1e400" is an error,
  // "1e-400" becomes 0.0, and "-1e-400" keeps its sign as -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(literal)) return decode_fail(error(js::kNumberOutOfRange));
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc{} || !std::isfinite(value)) {
    return decode_fail(error(js::kNumberOutOfRange));
  }
  return JsonNumber::from_f64(value);
}

DecodeStatus JsonTextReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return decode_fail(error(js::kEofValue));
    if (text_[pos_++] != want) return decode_fail(error(js::kExpectedIdent));
  }
  return {};
}

// Must run while the cursor is still on the opening bracket, since peek_error counts that byte.
// With a limit of 127 and a start of 0, the 127th open container passes and the 128th fails,
// leaving the counter unchanged.
DecodeStatus JsonTextReader::push_depth() {
  if (depth_ + 1 > max_depth_) return decode_fail(peek_error(js::kRecursionLimit));
  ++depth_;
  return {};
}

DecodeStatus JsonTextReader::finish() {
  if (skip_ws()) return decode_fail(peek_error(js::kTrailingCharacters));
  return {};
}

// The outer loop reads one value; the inner loop then closes containers until another value is due
// or none is open. For "[1,{}]" it opens the list, reads 1, passes the comma, opens the object,
// then closes both in one run of the inner loop.
DecodeStatus JsonTextReader::skip_value(bool count_depth) {
  // An open container: `object` picks its closing bracket, and `first` holds until its first
  // member, when no comma is due and it may close at once.
  struct Frame {
    bool object;
    bool first;
  };
  std::vector<Frame> stack;
  auto key_and_colon = [&]() -> DecodeStatus {
    if (auto ok = parse_string(nullptr); !ok) return ok;
    auto c = skip_ws();
    if (!c) return decode_fail(peek_error(js::kEofObject));
    if (*c != ':') return decode_fail(peek_error(js::kExpectedColon));
    ++pos_;
    return {};
  };
  for (;;) {
    // One value.
    auto c = skip_ws();
    if (!c) return decode_fail(peek_error(js::kEofValue));
    DecodeStatus ok;
    switch (*c) {
      case 'n': ++pos_; ok = parse_ident("ull"); break;
      case 't': ++pos_; ok = parse_ident("rue"); break;
      case 'f': ++pos_; ok = parse_ident("alse"); break;
      case '"': ok = parse_string(nullptr); break;
      case '[':
      case '{':
        // Without counting, nesting is bounded only by the memory of `stack`, not by the reader's
        // limit.
        if (count_depth) {
          if (auto d = push_depth(); !d) return d;
        }
        ++pos_;
        stack.push_back(Frame{*c == '{', true});
        break;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          auto n = parse_number();
          if (!n) return decode_fail(n.error());
        } else {
          return decode_fail(peek_error(js::kExpectedValue));
        }
    }
    if (!ok) return ok;
    // Close what ends here and move to the next member or element.
    bool need_value = false;
    while (!stack.empty() && !need_value) {
      Frame& top = stack.back();
      auto d = skip_ws();
      if (!d) return decode_fail(peek_error(top.object ? js::kEofObject : js::kEofList));
      unsigned char close = top.object ? '}' : ']';
      if (*d == close) {
        ++pos_;
        stack.pop_back();
        if (count_depth) pop_depth();
        continue;
      }
      if (top.first) {
        top.first = false;
        if (top.object) {
          if (*d != '"') return decode_fail(peek_error(js::kKeyMustBeString));
          if (auto k = key_and_colon(); !k) return k;
        }
        need_value = true;
        continue;
      }
      if (*d != ',') return decode_fail(peek_error(top.object ? js::kExpectedObjectCommaOrEnd : js::kExpectedListCommaOrEnd));
      ++pos_;
      auto e = skip_ws();
      // At the end of the text `e` is empty and equals no bracket. An object reports that just
      // below; an array goes on to the outer loop, which gives the same message.
      if (e == close) return decode_fail(peek_error(js::kTrailingComma));
      if (top.object) {
        if (!e) return decode_fail(peek_error(js::kEofValue));
        if (*e != '"') return decode_fail(peek_error(js::kKeyMustBeString));
        if (auto k = key_and_colon(); !k) return k;
      }
      need_value = true;
    }
    // A scalar at the top never enters the inner loop and ends here straight away.
    if (stack.empty()) return {};
  }
}

}  // namespace pelk

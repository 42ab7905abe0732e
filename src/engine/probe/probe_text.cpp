/*
 * Cuts tool output into lines and words and reads single words as numbers under a strict grammar.
 * The cutting functions return views into the caller's text, which must therefore outlive the
 * results; joining makes a new string. The number parsers skip no white space and give nullopt for
 * text outside their grammar. They differ on range: the unsigned parser refuses a number that is
 * too large, while the float parser reads it as infinity.
 */
#include "engine/probe/probe_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text/utf8.h"

namespace pelk {

std::vector<std::string_view> probe_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without a line feed keeps its carriage return: "a\r\nb\r" gives "a" and "b\r".
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string_view probe_first_line(std::string_view text) {
  std::size_t end = text.find('\n');
  // As in probe_lines, text without a line feed keeps a trailing carriage return.
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> probe_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    // `next` moves `pos` past a whole character, so `at` holds where it began, and a word ends
    // before the first byte of multi-byte white space. In " ab  c" the word begun at 1 ends at 3,
    // and "c" is added after the loop.
    std::size_t at = pos;
    char32_t c = utf8::next(text, pos);
    if (utf8::is_space(c)) {
      if (word_start != std::string_view::npos) out.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) out.push_back(text.substr(word_start));
  return out;
}

std::string_view probe_trim(std::string_view text) { return utf8::trim_space(text); }

std::string join_probe_words(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

std::optional<std::uint64_t> parse_probe_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value` cannot wrap. With a max of 255, "256" reaches value 25
    // and digit 6: (255 - 6) / 10 is 24, so it is refused, while digit 5 gives 25 and passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// One or more digits, then "." and one or more digits, then "e" or "E", an optional sign and one or
// more digits; the last two pieces optional. No sign in front (the caller took it).
bool is_decimal_float(std::string_view text) {
  // A position that did not move means no digits were there, which is how "1." and "1e" are
  // refused.
  std::size_t at = skip_digits(text, 0);
  if (at == 0) return false;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = at + 1;
    at = skip_digits(text, fraction);
    if (at == fraction) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    at = skip_digits(text, exponent);
    if (at == exponent) return false;
  }
  return at == text.size();
}

}  // namespace

std::optional<double> parse_probe_float(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no leading plus.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits, an optional fraction of digits, an optional exponent: nothing from_chars takes beyond
  // that ("nan", "inf", ".5", a second sign) is a number a tool printed.
  if (!is_decimal_float(text)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  // from_chars leaves `value` untouched on a range error, so it is set here: "1e400" gives
  // infinity and "1e-400" gives 0. The sign is put back afterwards.
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, the way a float parse rounds.
    const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                      text.find('-', text.find_first_of("eE")) != std::string_view::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// For example, 2.25 becomes 22.5, rounds to 23 and gives 2.3.
double round1(double x) { return std::round(x * 10.0) / 10.0; }

std::uint64_t saturating_u64(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  // The literal is 2^64, the first double beyond the range. Converting such a value or NaN is
  // undefined behaviour, so both tests must precede the cast.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

}  // namespace pelk

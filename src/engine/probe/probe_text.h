// How the probe readers cut and read the text that Unix tools print on a host: lines, words at
// Unicode white space, strict unsigned and float numbers, and the one-decimal rounding of every
// figure, so each reader treats a number or a row the same way whichever host printed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// Lines split at line feeds; a carriage return just before a line feed goes with it; a last line
// without a line feed counts; a text ending in a line feed has no empty last line.
std::vector<std::string_view> probe_lines(std::string_view text);
// The text up to its first line feed (a carriage return before it dropped); empty for empty text.
std::string_view probe_first_line(std::string_view text);
// The runs of non-white-space characters (Unicode White_Space: blanks, tabs, CR and the rest).
std::vector<std::string_view> probe_words(std::string_view text);
// White space removed at both ends.
std::string_view probe_trim(std::string_view text);
// Words [from, end) joined by single blanks; empty when there are none.
std::string join_probe_words(const std::vector<std::string_view>& words, std::size_t from);

// An optional "+" and one or more ASCII digits, nothing else, no larger than `max`.
std::optional<std::uint64_t> parse_probe_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);
// A decimal floating-point number (optional sign, digits, an optional fraction of digits, an optional
// exponent), the whole text: "nan", "inf" and ".5" are none.
std::optional<double> parse_probe_float(std::string_view text);

// round(x * 10) / 10, halves away from zero.
double round1(double x);
// A float converted to an unsigned count by truncation: negative and NaN give 0, beyond the range
// the largest value.
std::uint64_t saturating_u64(double x);
// The difference of two counter readings: 0 when the second is smaller.
inline std::uint64_t counter_delta(std::uint64_t first, std::uint64_t second) {
  return second > first ? second - first : 0;
}

}  // namespace pelk

/*
 * Turns text such as "1h 30m" into seconds and nanoseconds by summing number and unit terms from
 * left to right. The sum is kept as whole nanoseconds in 128 bits, so fractions need no floating
 * point, and it is split into the two result fields only at the end. Each number is bounded before
 * it is multiplied, which keeps the arithmetic from wrapping on input of any length. Any term that
 * does not fit the grammar makes the whole text fail.
 */
#include "store/human_duration.h"

#include <array>
#include <string>

#include "store/host_text.h"

namespace pelk {
namespace {

struct UnitRow {
  std::string_view name;
  std::uint64_t nanos_per;  // length of one unit in nanoseconds
};

constexpr std::uint64_t kSec = 1'000'000'000;
// Names are compared byte for byte, so "m" and "M" are different rows. A month is 2630016 seconds
// (30.44 days) and a year 31557600 (365.25 days), not calendar lengths.
constexpr std::array<UnitRow, 40> kUnits{{
    {"ns", 1}, {"nsec", 1}, {"nanos", 1},
    {"us", 1000}, {"\u00b5s", 1000}, {"usec", 1000},
    {"ms", 1'000'000}, {"msec", 1'000'000}, {"millis", 1'000'000},
    {"s", kSec}, {"sec", kSec}, {"secs", kSec}, {"second", kSec}, {"seconds", kSec},
    {"m", 60 * kSec}, {"min", 60 * kSec}, {"mins", 60 * kSec}, {"minute", 60 * kSec}, {"minutes", 60 * kSec},
    {"h", 3600 * kSec}, {"hr", 3600 * kSec}, {"hrs", 3600 * kSec}, {"hour", 3600 * kSec}, {"hours", 3600 * kSec},
    {"d", 86400 * kSec}, {"day", 86400 * kSec}, {"days", 86400 * kSec},
    {"w", 604800 * kSec}, {"wk", 604800 * kSec}, {"wks", 604800 * kSec}, {"week", 604800 * kSec}, {"weeks", 604800 * kSec},
    {"M", 2630016 * kSec}, {"month", 2630016 * kSec}, {"months", 2630016 * kSec},
    {"y", 31557600 * kSec}, {"yr", 31557600 * kSec}, {"yrs", 31557600 * kSec}, {"year", 31557600 * kSec},
    {"years", 31557600 * kSec},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The micro sign takes two bytes in UTF-8, C2 B5. It counts only when both are present, and the
// caller then steps over two bytes at once.
bool is_unit_char(std::string_view s, std::size_t i) {
  char c = s[i];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c == '\xc2' && i + 1 < s.size() && s[i + 1] == '\xb5');
}

}  // namespace

std::optional<HumanDuration> parse_human_duration(std::string_view text) {
  using u128 = unsigned __int128;
  // A bare zero has no unit and would be refused by the loop below, so it is answered first.
  if (text == "0") return HumanDuration{};
  std::string s(text);
  std::size_t i = 0;
  auto skip_space = [&] { i += white_space_prefix_length(std::string_view(s).substr(i)); };
  u128 total = 0;  // nanoseconds
  // 2^64 seconds in nanoseconds, about 1.8e28. This is the first value whose seconds no longer fit
  // the result.
  const u128 limit = (static_cast<u128>(UINT64_MAX) + 1) * kSec;
  bool any = false;
  skip_space();
  while (i < s.size()) {
    if (!is_digit(s[i])) return std::nullopt;
    u128 whole = 0;
    while (i < s.size() && is_digit(s[i])) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // Tested after every digit, so a long run of digits is refused well before `whole` could
      // wrap.
      if (whole > limit) return std::nullopt;
      ++i;
    }
    u128 frac = 0, scale = 1;
    // A dot needs a digit after it. In "1.h" the dot stays unread, no unit is found there, and the
    // text is refused.
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
      ++i;
      while (i < s.size() && is_digit(s[i])) {
        // Digits past the nanosecond of the longest unit cannot change the result.
        if (scale < static_cast<u128>(1'000'000'000'000'000'000ULL)) {
          // `scale` stops at 10^18, so `frac * per` stays below about 3.2e34 even for years and
          // fits 128 bits.
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    skip_space();
    std::size_t unit_start = i;
    while (i < s.size() && is_unit_char(s, i)) i += s[i] == '\xc2' ? 2 : 1;
    std::string_view unit = std::string_view(s).substr(unit_start, i - unit_start);
    if (unit.empty()) return std::nullopt;
    std::uint64_t per = 0;
    for (const auto& row : kUnits) {
      if (row.name == unit) per = row.nanos_per;
    }
    // Dividing the limit instead of multiplying `whole` keeps this test itself from overflowing. A
    // `per` of zero means that no row matched.
    if (per == 0 || whole > limit / per) return std::nullopt;
    // For "1.5h" `whole` is 1, `frac` 5 and `scale` 10: 3600 s plus 5 * 3600 / 10 = 1800 s gives
    // 5400 s. Anything below a nanosecond is cut off, not rounded.
    total += whole * per + frac * per / scale;
    if (total >= limit) return std::nullopt;
    any = true;
    skip_space();
  }
  // Reached with no term read when the text is empty or only white space.
  if (!any) return std::nullopt;
  return HumanDuration{static_cast<std::uint64_t>(total / kSec), static_cast<std::uint32_t>(total % kSec)};
}

}  // namespace pelk

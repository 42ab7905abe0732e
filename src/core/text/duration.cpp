/*
 * Turns typed spans of time into durations and formats wait limits for messages. parse_duration
 * first tries the text as a plain number of seconds, which it clamps, then falls back to Grammar,
 * whose total it refuses above the cap; parse_long_duration uses Grammar alone. Grammar walks the
 * text once with pos_ and adds each component to total_ in 128-bit nanoseconds, so one object
 * serves one parse call. Nothing is rounded on that path: a fraction that is not a whole number of
 * nanoseconds is an error.
 */
#include "core/text/duration.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/text/number_text.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

using u128 = unsigned __int128;
constexpr u128 kNanosPerSec = 1'000'000'000;
// The largest sum Grammar accepts. Divided by kNanosPerSec it gives 2^64-1, so the seconds of a
// LongDuration cannot overflow.
constexpr u128 kMaxNanos = static_cast<u128>(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSec;

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number as a plain number of seconds would be written: optional
// sign, digits with an optional fraction (either side may be empty, not both), optional
// exponent; or inf, infinity, nan in any case.
std::optional<double> read_plain_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // from_chars accepts no leading plus, so the sign is taken off here and put back on the result.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The shape is checked by hand so that text with a unit falls through to the grammar: "90s"
  // stops at the s, short of the end, and gives none. "5." and ".5" count as numbers, "." does
  // not.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars leaves value untouched when the number is out of range, so the exponent's sign
  // picks the result: 1e-400 becomes 0 and 1e400 infinity, which parse_duration refuses.
  if (ec == std::errc::result_out_of_range) {
    value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Slots a unit does not need stay empty. Case matters in a spelling, as "m" is a minute and "M" a
// month.
struct Unit {
  std::string_view spellings[5];
  u128 nanos;
};

constexpr u128 kSec = kNanosPerSec;
// A month is 30.44 days and a year 365.25 days: fixed lengths, not calendar steps.
const Unit kUnits[] = {
    {{"ns", "nsec", "nanos"}, 1},
    {{"us", "\u00b5s", "usec"}, 1000},
    {{"ms", "msec", "millis"}, 1'000'000},
    {{"s", "sec", "secs", "second", "seconds"}, kSec},
    {{"m", "min", "mins", "minute", "minutes"}, 60 * kSec},
    {{"h", "hr", "hrs", "hour", "hours"}, 3600 * kSec},
    {{"d", "day", "days"}, 86400 * kSec},
    {{"w", "wk", "wks", "week", "weeks"}, 604800 * kSec},
    {{"M", "month", "months"}, 2630016 * kSec},
    {{"y", "yr", "yrs", "year", "years"}, 31557600 * kSec},
};

std::optional<u128> unit_nanos(std::string_view unit) {
  for (const auto& u : kUnits) {
    for (auto sp : u.spellings) {
      // Without the test for empty, a missing unit would match the first unused slot and count as
      // nanoseconds.
      if (!sp.empty() && sp == unit) return u.nanos;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kOverflow =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";

// The human-readable grammar: components of a number and a unit, added up. White space may
// stand between a number and its unit and between components; a digit right after a unit
// starts the next component.
class Grammar {
 public:
  explicit Grammar(std::string_view s) : s_(s) {}

  // Each turn of the loop starts with the number's first digit already consumed into `digit`. In
  // "1h30m" the 3 that ends the unit "h" starts the next number, and the total is 3600 + 1800 =
  // 5400 seconds.
  std::expected<u128, std::string> parse() {
    auto first = first_digit();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(std::string("value was empty"));
    char digit = **first;
    while (true) {
      // The number: digits with at most one "." that a digit follows. A blank ends it: what
      // follows is its unit, so "1 5h" is a 1 without a unit, never 15 hours.
      std::uint64_t whole = static_cast<std::uint64_t>(digit - '0');
      std::string frac;
      bool in_fraction = false;
      bool blank_seen = false;
      while (pos_ < s_.size()) {
        char c = s_[pos_];
        if (blank_seen && (is_digit(c) || starts_fraction(pos_))) return std::unexpected(unit_needed(whole, frac));
        if (is_digit(c)) {
          if (in_fraction) {
            frac += c;
          } else {
            // Leaves room for whichever digit comes next: 1844674407370955160 times ten plus 9 is
            // still below 2^64.
            if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
              return std::unexpected(std::string(kOverflow));
            }
            whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
          }
          ++pos_;
        } else if (!in_fraction && starts_fraction(pos_)) {
          in_fraction = true;
          ++pos_;
        } else if (is_unit_char(pos_)) {
          break;
        } else if (is_space_at(pos_)) {
          blank_seen = true;
          skip_char();
        } else {
          return std::unexpected(fmt::format("invalid character at {}", pos_));
        }
      }
      // The unit: letters up to a blank, a digit or the end.
      std::size_t start = pos_, end = pos_;
      // Set when a digit ended the unit. That digit is already in `digit`, so first_digit must not
      // run and look for another.
      bool next_follows = false;
      while (pos_ < s_.size()) {
        char c = s_[pos_];
        if (is_digit(c)) {
          end = pos_;
          digit = c;
          ++pos_;
          next_follows = true;
          break;
        }
        if (is_unit_char(pos_)) {
          skip_char();
          end = pos_;
        } else if (is_space_at(pos_)) {
          end = pos_;
          skip_char();
          break;
        } else {
          return std::unexpected(fmt::format("invalid character at {}", pos_));
        }
      }
      if (auto r = add(whole, frac, s_.substr(start, end - start)); !r) return std::unexpected(std::move(r.error()));
      if (!next_follows) {
        auto more = first_digit();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return total_;
        digit = **more;
      }
    }
  }

 private:
  bool is_unit_char(std::size_t p) const {
    char c = s_[p];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // The micro sign is two bytes in UTF-8, which is why a unit is stepped over with skip_char and
    // not byte by byte.
    return s_.substr(p).starts_with("\u00b5");
  }
  bool starts_fraction(std::size_t p) const { return s_[p] == '.' && p + 1 < s_.size() && is_digit(s_[p + 1]); }
  bool is_space_at(std::size_t p) const {
    std::size_t q = p;
    return utf8::is_space(utf8::next(s_, q));
  }
  void skip_char() { (void)utf8::next(s_, pos_); }

  // The first digit of the next component after blanks; none at the end of the text.
  std::expected<std::optional<char>, std::string> first_digit() {
    std::size_t off = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (is_digit(c)) {
        ++pos_;
        return c;
      }
      if (!is_space_at(pos_)) return std::unexpected(fmt::format("expected number at {}", off));
      skip_char();
    }
    return std::optional<char>();
  }

  static std::string unit_needed(std::uint64_t whole, const std::string& frac) {
    std::string number = frac.empty() ? fmt::format("{}", whole) : fmt::format("{}.{}", whole, frac);
    return fmt::format("time unit needed, for example {0}sec or {0}ms", number);
  }

  // The fraction stays a string of decimal digits and is scaled in integers: 1.5h is 1 * 3600 s
  // plus 5 * 3600 s / 10, exactly 5400 s.
  std::expected<void, std::string> add(std::uint64_t whole, std::string frac, std::string_view unit) {
    auto nanos = unit_nanos(unit);
    if (!nanos) {
      if (unit.empty()) return std::unexpected(unit_needed(whole, frac));
      return std::unexpected(fmt::format(
          "unknown time unit \"{}\", supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, "
          "years (and few variations)",
          unit));
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    u128 value = static_cast<u128>(whole) * *nanos;
    if (!frac.empty()) {
      // Trailing zeros are gone by now. Twenty digits times the longest unit stay below 10^20 *
      // 3.2 * 10^16, which fits in 128 bits.
      if (frac.size() > 20) return std::unexpected(std::string(kOverflow));
      u128 scale = 1, digits = 0;
      for (char c : frac) {
        scale *= 10;
        digits = digits * 10 + static_cast<u128>(c - '0');
      }
      u128 scaled = digits * *nanos;
      // A remainder is a part of a nanosecond: 0.5ns leaves 5 % 10, and is refused.
      if (scaled % scale != 0) return std::unexpected(std::string(kOverflow));
      value += scaled / scale;
    }
    total_ += value;
    // The addition can come first: a value stays below 2^120 and the earlier total is at most
    // kMaxNanos, so the sum cannot wrap.
    if (value > kMaxNanos || total_ > kMaxNanos) return std::unexpected(std::string(kOverflow));
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  u128 total_ = 0;
};

}  // namespace

std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
  std::string_view trimmed = utf8::trim_space(text);
  // Tried first because the grammar refuses a number without a unit, which here means seconds.
  if (auto plain = read_plain_number(trimmed)) {
    double secs = *plain;
    if (!std::isfinite(secs)) return std::unexpected(fmt::format("invalid duration '{}'", trimmed));
    if (secs < 0) secs = 0;
    if (secs > static_cast<double>(kMaxDurationSecs)) secs = static_cast<double>(kMaxDurationSecs);
    double whole = std::floor(secs);
    // Rounding can give 1,000,000,000 for a fraction just below one; adding the two durations
    // carries it into the seconds. "1.5" gives 1 s and 500,000,000 ns.
    auto nanos = static_cast<std::int64_t>(std::llround((secs - whole) * 1e9));
    return std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos);
  }
  auto total = Grammar(trimmed).parse();
  if (!total) return std::unexpected(fmt::format("invalid duration '{}': {}", trimmed, total.error()));
  // Compared in 128 bits, before the cast below narrows the total. Seven days are 6.048 * 10^14
  // ns, well inside 64 bits.
  if (*total > static_cast<u128>(kMaxDurationSecs) * kNanosPerSec) {
    return std::unexpected(fmt::format("duration '{}' is longer than 7 days", trimmed));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(*total));
}

std::expected<LongDuration, std::string> parse_long_duration(std::string_view text) {
  std::string_view trimmed = utf8::trim_space(text);
  auto total = Grammar(trimmed).parse();
  if (!total) return std::unexpected(fmt::format("invalid duration '{}': {}", trimmed, total.error()));
  return LongDuration{static_cast<std::uint64_t>(*total / kNanosPerSec), static_cast<std::uint32_t>(*total % kNanosPerSec)};
}

std::string wait_limit_text(std::chrono::milliseconds limit) {
  if (limit < std::chrono::seconds(1)) return fmt::format("{}ms", limit.count());
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace pelk

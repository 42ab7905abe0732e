/*
 * Decides whether a piece of text is acceptable for an argument's kind. check_value picks the rule
 * by kind and returns nothing when the value passes, or a ValueProblem saying why not; it doesn't
 * hand back the converted number. Integer kinds go through the two readers, whose failure text
 * becomes the problem's cause. env_flag_value stands apart and turns a wider set of words into a
 * bool.
 */
#include "cli/args/values.h"

#include <limits>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"

namespace pelk::cli {
namespace {

// The readers return views of these texts, which stay valid after the call because string literals
// live for the whole program.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

}  // namespace

std::expected<std::uint64_t, std::string_view> parse_unsigned_value(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" is reported as an invalid digit, not as an empty string.
  if (digits.empty()) return std::unexpected(kInvalidDigit);
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Left to right, so the first fault met decides the cause, as the usual integer readers do.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value at
    // 1844674407370955161, a next digit of 5 just reaches the maximum and passes, while 6 lowers
    // the limit to 1844674407370955160 and fails.
    if (value > (kMax - d) / 10) return std::unexpected(kTooLarge);
    value = value * 10 + d;
  }
  return value;
}

std::expected<std::int64_t, std::string_view> parse_signed_value(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(kInvalidDigit);
  // Accumulate towards the sign so the most negative value reads too.
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    std::int64_t d = c - '0';
    if (negative) {
      // Division truncates towards zero, which is the right rounding for a lower limit: at
      // -922337203685477580 a digit of 8 gives exactly the minimum and passes, and 9 is refused.
      if (value < (kMin + d) / 10) return std::unexpected(kTooSmall);
      value = value * 10 - d;
    } else {
      if (value > (kMax - d) / 10) return std::unexpected(kTooLarge);
      value = value * 10 + d;
    }
  }
  return value;
}

// An unknown word gives nullopt rather than false, so a caller can tell "off" from "not
// understood".
std::optional<bool> env_flag_value(std::string_view value) {
  const std::string lower = ascii_lower(value);
  if (lower == "1" || lower == "true" || lower == "yes") return true;
  if (lower == "0" || lower == "false" || lower == "no") return false;
  return std::nullopt;
}

std::optional<ValueProblem> check_value(const ArgSpec& arg, std::string_view value) {
  using Kind = ValueProblem::Kind;
  switch (arg.kind) {
    case ValueKind::Flag:
      // Only an environment variable gives a flag a value.
      if (value == "true" || value == "false") return std::nullopt;
      return ValueProblem{Kind::NotPossible, {}};
    case ValueKind::Path:
      // Emptiness is the sole test for a path; its bytes are not checked for UTF-8 as those of
      // Text are.
      if (value.empty()) return ValueProblem{Kind::Missing, {}};
      return std::nullopt;
    case ValueKind::U64:
    case ValueKind::Usize:
      if (auto v = parse_unsigned_value(value); !v) return ValueProblem{Kind::Invalid, std::string(v.error())};
      return std::nullopt;
    case ValueKind::U16: {
      // Read as signed so that "-1" gets the range message, "-1 is not in 0..=65535", instead of
      // an invalid digit. Numbers beyond 64 bits still fail in the reader with its own cause.
      auto v = parse_signed_value(value);
      if (!v) return ValueProblem{Kind::Invalid, std::string(v.error())};
      if (*v < 0 || *v > 65535) return ValueProblem{Kind::Invalid, fmt::format("{} is not in 0..=65535", *v)};
      return std::nullopt;
    }
    case ValueKind::Text:
      if (!utf8::is_valid(value)) return ValueProblem{Kind::Utf8, {}};
      // With no possible_values any valid UTF-8 passes, the empty text included. Otherwise
      // hidden_values are accepted as well as the listed words.
      if (!arg.possible_values.empty() && !word_list_contains(arg.possible_values, value) &&
          !word_list_contains(arg.hidden_values, value)) {
        return ValueProblem{Kind::NotPossible, {}};
      }
      return std::nullopt;
    case ValueKind::Help:
    case ValueKind::Version:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace pelk::cli

// The value checks the parser makes while it reads each value (typed, defaults and environment alike).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args/arg_spec.h"

namespace pelk::cli {

// Decimal unsigned: an optional '+', then digits, at most 2^64-1. The failure is the cause text.
std::expected<std::uint64_t, std::string_view> parse_unsigned_value(std::string_view text);
// Decimal signed: an optional '+' or '-', then digits, within the 64-bit range.
std::expected<std::int64_t, std::string_view> parse_signed_value(std::string_view text);

struct ValueProblem {
  enum class Kind {
    Missing,      // an empty value where one is needed
    NotPossible,  // outside the accepted words
    Invalid,      // refused with a cause
    Utf8,         // not valid UTF-8
  };
  Kind kind;
  std::string cause;
};

// A flag's environment value: 1, true or yes turn it on, 0, false or no off (in any letter case);
// none for anything else.
std::optional<bool> env_flag_value(std::string_view value);

// Checks one value against its argument's kind and accepted words.
std::optional<ValueProblem> check_value(const ArgSpec& arg, std::string_view value);

}  // namespace pelk::cli

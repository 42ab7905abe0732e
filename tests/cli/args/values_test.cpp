/*
 * Checks how argument text is accepted or refused, through parse_unsigned_value, which gives a
 * number or an error text, and check_value, which judges a text against an ArgSpec and returns a
 * problem or nothing. Tables of rows drive the tests, and number errors are compared word for
 * word, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include "cli/args/values.h"

namespace pelk::cli {
namespace {

struct UnsignedCase {
  std::string_view text;
  std::optional<std::uint64_t> value;
  // Compared only when value is empty; accepted rows leave it blank.
  std::string_view cause;
};

// The largest accepted value is 2^64 - 1; one more is refused instead of wrapping to 0. One
// leading plus and leading zeros are fine, but a minus is refused even before zero.
TEST(ArgValues, UnsignedIsStrictAndNeverWraps) {
  const UnsignedCase cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"0030000", 30000, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-0", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1e3", std::nullopt, "invalid digit found in string"},
      {"30k", std::nullopt, "invalid digit found in string"},
      // The first fault met, reading left to right, names the cause.
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
      {"9x9999999999999999999", std::nullopt, "invalid digit found in string"},
  };
  for (const UnsignedCase& c : cases) {
    auto v = parse_unsigned_value(c.text);
    if (c.value) {
      // ASSERT leaves the test here, because the next line dereferences the result.
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(*v, *c.value) << c.text;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error(), c.cause) << c.text;
    }
  }
}

struct SizeCase {
  std::string_view text;
  std::optional<std::string_view> problem;  // nullopt: accepted
};

// The number is parsed as signed 64-bit before the range check, so the range message shows the
// parsed value: +0070000 is reported as 70000. The lowest 64-bit number still parses and fails on
// range; one below it fails as too small.
TEST(ArgValues, SixteenBitSizesReadSignedThenCheckTheRange) {
  constexpr ArgSpec kSize{.id = "cols", .long_name = "cols", .kind = ValueKind::U16};
  const SizeCase cases[] = {
      {"0", std::nullopt},
      {"65535", std::nullopt},
      {"+80", std::nullopt},
      {"65536", "65536 is not in 0..=65535"},
      {"-1", "-1 is not in 0..=65535"},
      {"+0070000", "70000 is not in 0..=65535"},
      {"-9223372036854775808", "-9223372036854775808 is not in 0..=65535"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"80x", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
  };
  for (const SizeCase& c : cases) {
    auto problem = check_value(kSize, c.text);
    if (!c.problem) {
      EXPECT_FALSE(problem.has_value()) << c.text;
    } else {
      ASSERT_TRUE(problem.has_value()) << c.text;
      EXPECT_EQ(problem->kind, ValueProblem::Kind::Invalid);
      EXPECT_EQ(problem->cause, *c.problem) << c.text;
    }
  }
}

TEST(ArgValues, KindsAndAcceptedWords) {
  using K = ValueProblem::Kind;
  constexpr ArgSpec kFlag{.id = "json", .long_name = "json", .kind = ValueKind::Flag};
  constexpr ArgSpec kPath{.id = "dir", .kind = ValueKind::Path};
  // The words stand in one string, separated by a space. A hidden word is accepted like a listed
  // one, and case must match.
  constexpr ArgSpec kAction{.id = "action", .possible_values = "status check", .hidden_values = "background"};
  // Free text may be empty but must be UTF-8: a stray byte, an overlong form, a surrogate and a
  // cut-off sequence are refused below.
  constexpr ArgSpec kText{.id = "text"};
  struct Row {
    // A reference, so each spec must outlive its row; the constants above do.
    const ArgSpec& arg;
    std::string_view value;
    std::optional<K> problem;
  };
  const Row rows[] = {
      {kFlag, "true", std::nullopt},  {kFlag, "false", std::nullopt},   {kFlag, "1", K::NotPossible},
      {kFlag, "True", K::NotPossible}, {kFlag, "", K::NotPossible},     {kPath, "", K::Missing},
      {kPath, "\xff", std::nullopt},   {kAction, "check", std::nullopt}, {kAction, "background", std::nullopt},
      {kAction, "Check", K::NotPossible}, {kAction, "", K::NotPossible}, {kText, "", std::nullopt},
      {kText, "caf\xc3\xa9", std::nullopt}, {kText, "\xff", K::Utf8},   {kText, "\xc0\xaf", K::Utf8},
      {kText, "\xed\xa0\x80", K::Utf8},    {kText, "\xe2\x82", K::Utf8},
  };
  for (const Row& r : rows) {
    auto problem = check_value(r.arg, r.value);
    // Both sides must agree on whether there is a problem before either is dereferenced below.
    ASSERT_EQ(problem.has_value(), r.problem.has_value()) << r.arg.id << " '" << r.value << "'";
    if (problem) {
      EXPECT_EQ(problem->kind, *r.problem) << r.arg.id << " '" << r.value << "'";
    }
  }
}

}  // namespace
}  // namespace pelk::cli

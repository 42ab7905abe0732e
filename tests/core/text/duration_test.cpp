#include "core/text/duration.h"

namespace pelk {
namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kSec = 1'000'000'000;

TEST(ParseDuration, PlainNumbersAreClampedSeconds) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"90", 90 * kSec},
      {"-5", 0},
      {"1e6", 604800 * kSec},
      {"1.5", 1'500'000'000},
      {"+2", 2 * kSec},
      {".25", 250'000'000},
      {"1.", 1 * kSec},
      {"  90  ", 90 * kSec},
      {"-inf", -1},  // infinite: refused below
      {"1e-400", 0},
      {"0.0000000016", 2},  // rounded to the nearest nanosecond
  };
  for (const auto& [text, ns] : cases) {
    auto d = parse_duration(text);
    if (ns < 0) {
      EXPECT_FALSE(d) << text;
      continue;
    }
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(d->count(), ns) << text;
  }
}

TEST(ParseDuration, EverySpelling) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"7ns", 7},          {"7nsec", 7},         {"7nanos", 7},
      {"7us", 7000},       {"7\u00b5s", 7000},   {"7usec", 7000},
      {"7ms", 7'000'000},  {"7msec", 7'000'000}, {"7millis", 7'000'000},
      {"7s", 7 * kSec},    {"7sec", 7 * kSec},   {"7secs", 7 * kSec},
      {"7second", 7 * kSec}, {"7seconds", 7 * kSec},
      {"7m", 420 * kSec},  {"7min", 420 * kSec}, {"7mins", 420 * kSec},
      {"7minute", 420 * kSec}, {"7minutes", 420 * kSec},
      {"7h", 25200 * kSec}, {"7hr", 25200 * kSec}, {"7hrs", 25200 * kSec},
      {"7hour", 25200 * kSec}, {"7hours", 25200 * kSec},
      {"7d", 604800 * kSec}, {"7day", 604800 * kSec}, {"7days", 604800 * kSec},
      {"1w", 604800 * kSec}, {"1wk", 604800 * kSec}, {"1wks", 604800 * kSec},
      {"1week", 604800 * kSec}, {"1weeks", 604800 * kSec},
      {"0.1M", 263001'600'000'000}, {"0.1month", 263001'600'000'000}, {"0.1months", 263001'600'000'000},
      {"0.01y", 315576 * kSec}, {"0.01yr", 315576 * kSec}, {"0.01yrs", 315576 * kSec},
      {"0.01year", 315576 * kSec}, {"0.01years", 315576 * kSec},
  };
  for (const auto& [text, ns] : cases) {
    auto d = parse_duration(text);
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(d->count(), ns) << text;
  }
}

TEST(ParseDuration, ComponentsAddUp) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"90s", 90 * kSec},
      {"4h", 4 * 3600 * kSec},
      {"1h 30m", 5400 * kSec},
      {"1h30m", 5400 * kSec},
      {"1.5h", 5400 * kSec},
      {"2 days", 172800 * kSec},
      {"1 h 30 m", 5400 * kSec},
      {"1.5 h", 5400 * kSec},
      {"1h\t30m", 5400 * kSec},
      {"1m 1s 1ms", 61'001'000'000},
      {"6d 23h 59m 59s 999ms 999us 1000ns", 604800 * kSec},
  };
  for (const auto& [text, ns] : cases) {
    auto d = parse_duration(text);
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(d->count(), ns) << text;
  }
}

TEST(ParseDuration, ExactMessages) {
  const std::string units =
      "supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, years (and few variations)";
  const std::string overflow =
      "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";
  const std::pair<std::string, std::string> cases[] = {
      {"inf", "invalid duration 'inf'"},
      {"NaN", "invalid duration 'NaN'"},
      {"8d", "duration '8d' is longer than 7 days"},
      {"2w", "duration '2w' is longer than 7 days"},
      {"1 month", "duration '1 month' is longer than 7 days"},
      {"7d 1ns", "duration '7d 1ns' is longer than 7 days"},
      {"", "invalid duration '': value was empty"},
      {"   ", "invalid duration '': value was empty"},
      {"5x", "invalid duration '5x': unknown time unit \"x\", " + units},
      {" 5x ", "invalid duration '5x': unknown time unit \"x\", " + units},
      {"5H", "invalid duration '5H': unknown time unit \"H\", " + units},
      {"h", "invalid duration 'h': expected number at 0"},
      {"1h x", "invalid duration '1h x': expected number at 3"},
      {"1h 5", "invalid duration '1h 5': time unit needed, for example 5sec or 5ms"},
      // A number is one run of digits: a blank inside it leaves the first part without a unit.
      {"1 9 0h", "invalid duration '1 9 0h': time unit needed, for example 1sec or 1ms"},
      {"1 5h", "invalid duration '1 5h': time unit needed, for example 1sec or 1ms"},
      {"1 5", "invalid duration '1 5': time unit needed, for example 1sec or 1ms"},
      {"1.5 5h", "invalid duration '1.5 5h': time unit needed, for example 1.5sec or 1.5ms"},
      {"1 .5h", "invalid duration '1 .5h': time unit needed, for example 1sec or 1ms"},
      {"1h 3 0m", "invalid duration '1h 3 0m': time unit needed, for example 3sec or 3ms"},
      {"1 .h", "invalid duration '1 .h': invalid character at 2"},
      {"1h!", "invalid duration '1h!': invalid character at 2"},
      {"1!h", "invalid duration '1!h': invalid character at 1"},
      {"1.h", "invalid duration '1.h': invalid character at 1"},
      {"99999999999999999999s", "invalid duration '99999999999999999999s': " + overflow},
      {"1.5ns", "invalid duration '1.5ns': " + overflow},
  };
  for (const auto& [text, message] : cases) {
    auto d = parse_duration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), message) << text;
  }
}

TEST(Duration, LongDurationsAreUncappedButNeedAUnit) {
  EXPECT_EQ(*parse_long_duration(" 30d "), (LongDuration{2'592'000, 0}));
  EXPECT_EQ(*parse_long_duration("1000y"), (LongDuration{31'557'600'000, 0}));
  EXPECT_EQ(*parse_long_duration("1.5s"), (LongDuration{1, 500'000'000}));
  EXPECT_EQ(parse_long_duration("30").error(), "invalid duration '30': time unit needed, for example 30sec or 30ms");
  EXPECT_FALSE(parse_long_duration("99999999999999999999y"));
  EXPECT_EQ(parse_long_duration("3 0d").error(), "invalid duration '3 0d': time unit needed, for example 3sec or 3ms");
}

// Whole seconds, cut down; a limit under a second keeps its milliseconds: "not seen within 0s"
// would be false.
TEST(Duration, WaitLimitText) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, std::string> cases[] = {
      {milliseconds(0), "0ms"},     {milliseconds(1), "1ms"},     {milliseconds(800), "800ms"},
      {milliseconds(999), "999ms"}, {milliseconds(1000), "1s"},   {milliseconds(1500), "1s"},
      {milliseconds(1999), "1s"},   {milliseconds(30000), "30s"}, {milliseconds(90250), "90s"},
      {milliseconds(604800000), "604800s"},
  };
  for (const auto& [limit, text] : cases) EXPECT_EQ(wait_limit_text(limit), text) << limit.count();
}

}  // namespace
}  // namespace pelk

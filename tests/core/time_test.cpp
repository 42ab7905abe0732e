/*
 * Checks how instants are written as local and UTC stamps, compared and parsed back. Fixed
 * instants are used wherever the exact text matters; the current time is checked for its shape or
 * offset. Local results depend on the TZ variable, which a scope guard changes and puts back, so
 * such checks must run inside its scope.
 */
#include "core/time.h"

#include <cstdlib>
#include <ctime>
#include <regex>

#include "support/scoped_env.h"

namespace pelk {
namespace {

using namespace std::chrono;

// Changes the time zone of the whole process, so no other thread should be using local time while
// one of these is alive.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copies the old value, because the pointer from getenv may not survive the change that
    // follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    test::put_env("TZ", tz);
    tzset();
  }
  ~ScopedTz() {
    // An empty old_ means TZ was not set at all, and null is passed on for that.
    test::put_env("TZ", old_ ? old_->c_str() : nullptr);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, LocalStampHasMillisecondsAndANumericOffsetNeverZ) {
  SystemTime t = sys_days{year{2026} / 10 / 9} + hours{16} + milliseconds{5};
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(rfc3339_local(t), "2026-10-09T16:00:00.005+00:00");
  }
  {
    // POSIX zone strings count hours west of UTC, so "CST-8" is +08:00: 16:00 UTC becomes midnight
    // of the next day. "NST+3:30" below is -03:30 for the same reason.
    ScopedTz tz("CST-8");
    EXPECT_EQ(rfc3339_local(t), "2026-10-10T00:00:00.005+08:00");
    EXPECT_EQ(rfc3339_local(t, 0), "2026-10-10T00:00:00+08:00");
    // Records (sessions, jobs, operations) are stamped in local time too.
    EXPECT_TRUE(now_rfc3339().ends_with("+08:00")) << now_rfc3339();
  }
  {
    ScopedTz tz("NST+3:30");
    EXPECT_EQ(rfc3339_local(t), "2026-10-09T12:30:00.005-03:30");
  }
  EXPECT_TRUE(std::regex_match(rfc3339_local_now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
}

TEST(Time, UtcStampUsesTheFewestFractionDigits) {
  SystemTime base = sys_days{year{2026} / 11 / 2} + hours{8} + minutes{15} + seconds{30};
  EXPECT_EQ(rfc3339_utc(base), "2026-11-02T08:15:30Z");
  // Fractions grow in groups of three digits, so 120 ms reads .120 and not .12.
  EXPECT_EQ(rfc3339_utc(base + milliseconds{120}), "2026-11-02T08:15:30.120Z");
  EXPECT_EQ(rfc3339_utc(base + microseconds{1}), "2026-11-02T08:15:30.000001Z");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds{1}), "2026-11-02T08:15:30.000000001Z");
  EXPECT_EQ(rfc3339_utc_millis(base), "2026-11-02T08:15:30.000+00:00");
  // The rest is cut off, not rounded: 120999 microseconds stay .120.
  EXPECT_EQ(rfc3339_utc_millis(base + microseconds{120999}), "2026-11-02T08:15:30.120+00:00");
}

// Local stamps from either side of the autumn change of offset: the hour repeats, the order holds.
TEST(Time, StampsOrderByTheInstantTheyName) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  // The first pair is 00:30 and 01:10 in UTC, so a comes first although its text sorts later.
  // Equal stamps are not before each other, and text that is not a stamp sorts after one that is.
  const Case cases[] = {
      {"2026-10-25T02:30:00.000+02:00", "2026-10-25T02:10:00.000+01:00", true},
      {"2026-10-25T02:10:00.000+01:00", "2026-10-25T02:30:00.000+02:00", false},
      {"2026-10-25T02:10:00.000+01:00", "2026-10-25T02:10:00.000+01:00", false},
      {"2026-10-25T02:10:00.000+01:00", "not a stamp", true},
      {"not a stamp", "2026-10-25T02:10:00.000+01:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_before(c.a, c.b), c.before) << c.a << " / " << c.b;
}

TEST(Time, ParsesOffsetsAndRejectsMalformedText) {
  auto a = parse_rfc3339("2026-10-10T00:00:00.120+08:00");
  ASSERT_TRUE(a);
  EXPECT_EQ(rfc3339_utc(*a), "2026-10-09T16:00:00.120Z");
  // A space instead of "T" and a lower-case "z" are both accepted.
  EXPECT_TRUE(parse_rfc3339("2026-10-10 00:00:00z"));
  // Besides impossible dates, a missing offset, an offset without its colon and trailing text are
  // refused.
  for (const char* bad : {"", "2026-10-10", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-10-10T00:00:00",
                          "2026-10-10T00:00:00+0800", "2026-10-10T00:00:00Z trailing"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace pelk

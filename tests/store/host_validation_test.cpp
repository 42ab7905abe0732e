/*
 * Checks the rules for values a user gives for a host: aliases, expiry times, age durations and
 * connection fields. Expiry tests pass a fixed now and set the time zone for the length of the
 * test, so results do not depend on the machine. Accepted input is compared with its normalized
 * form, and refused input with the full message, which quotes the value.
 */
#include "store/host_validation.h"

#include "core/time.h"
#include "store/expiry_calendar.h"
#include "store/host_test_support.h"

namespace pelk {
namespace {

using test::ScopedTimeZone;

// Whole seconds only: any fraction in the text is dropped. The text must be valid, as the parse
// result is not checked.
std::chrono::system_clock::time_point at(std::string_view rfc3339) {
  auto instant = parse_rfc3339_parts(rfc3339);
  return std::chrono::system_clock::time_point(std::chrono::seconds(instant->secs));
}

TEST(HostValidation, AliasRule) {
  struct Case {
    std::string alias;
    bool ok;
  };
  // A dash may end an alias but not begin it. A name of dots alone is refused at any length, while
  // "..a" passes. The limit of 64 characters is tested on both sides.
  const Case cases[] = {
      {"web", true},           {"web-", true},          {".web", true},        {"a_b.c-9", true},
      {std::string(64, 'a'), true},                     {std::string(65, 'a'), false},
      {"", false},             {"-web", false},         {"web 1", false},      {"web/2", false},
      {"caf\xc3\xa9", false},  {".", false},            {"..", false},         {"...", false},
      {"web\n", false},        {"a:b", false},          {"..a", true},
  };
  for (const auto& c : cases) {
    auto r = check_alias(c.alias);
    EXPECT_EQ(r.has_value(), c.ok) << c.alias;
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::Usage);
      EXPECT_FALSE(r.error().hint);
      EXPECT_EQ(r.error().message, "invalid alias '" + c.alias + "': use letters, digits, '-', '_', '.' (max 64 chars)");
    }
  }
}

TEST(HostValidation, ExpiresForms) {
  ScopedTimeZone tz("UTC-8");  // POSIX sign: eight hours east of UTC
  auto now = at("2026-01-01T00:00:00Z");
  struct Case {
    std::string text, result;
  };
  // A full time keeps its own offset but loses its fraction, and Z becomes +00:00. A bare date
  // means local midnight. A duration is added to now, which is 08:00 local time, so 4h gives 12:00
  // and 1.5d, or 36 hours, gives 20:00 the next day.
  const Case cases[] = {
      {"2026-10-10T18:00:00+08:00", "2026-10-10T18:00:00+08:00"},
      {"2026-10-10T10:00:00.750Z", "2026-10-10T10:00:00+00:00"},
      {"2026-10-10", "2026-10-10T00:00:00+08:00"},
      {"  4h ", "2026-01-01T12:00:00+08:00"},
      {"1h 30m", "2026-01-01T09:30:00+08:00"},
      {"1.5d", "2026-01-02T20:00:00+08:00"},
      {"2w", "2026-01-15T08:00:00+08:00"},
      {"0", "2026-01-01T08:00:00+08:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    auto r = parse_expires(c.text, now);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.result) << c.text;
  }
  // A number needs a unit, so 4 is refused although 0 is accepted. 1000000y is well formed but too
  // far ahead to be written as a date.
  for (std::string bad : {"4", "tomorrow", " 1000000y ", "2026-02-30", "2026-13-01", "4x", ""}) {
    auto r = parse_expires(bad, now);
    ASSERT_FALSE(r) << bad;
    // The message quotes the text with its outer spaces removed.
    std::string trimmed = bad == " 1000000y " ? "1000000y" : bad;
    EXPECT_EQ(r.error().message, "invalid --expires '" + trimmed +
                                     "': use a duration (4h, 7d), a date (2026-10-10) or an RFC 3339 time");
  }
}

TEST(HostValidation, ExpiresDateAtADaylightSavingMidnight) {
  // Standard time three hours west of UTC; summer time starts at midnight on the first Sunday of
  // October (00:00 jumps to 01:00) and ends at 01:00 summer time on the last Sunday of March
  // (01:00 falls back to 00:00, so that midnight happens twice).
  ScopedTimeZone tz("XST3XDT,M10.1.0/0,M3.5.0/1");
  auto now = at("2026-01-01T00:00:00Z");
  // The clock skips from 00:00 to 01:00 on this date, so its midnight does not exist. The date is
  // refused, not moved to the next valid time.
  auto gap = parse_expires("2026-10-04", now);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().code, ErrorCode::Usage);
  auto twice = parse_expires("2026-03-29", now);
  ASSERT_TRUE(twice) << twice.error().message;
  // Midnight at -02:00 is 02:00Z, and the second one at -03:00 is 03:00Z.
  EXPECT_EQ(*twice, "2026-03-29T00:00:00-02:00");  // the earlier of the two midnights
  EXPECT_EQ(*parse_expires("2026-10-03", now), "2026-10-03T00:00:00-03:00");
  EXPECT_EQ(*parse_expires("2026-10-05", now), "2026-10-05T00:00:00-02:00");
}

TEST(HostValidation, ExpiresDurationTakesTheOffsetOfTheEndInstant) {
  ScopedTimeZone tz("XST3XDT,M10.1.0/0,M3.5.0/1");
  auto now = at("2026-09-30T12:00:00Z");
  // Days are counted as 24 hours of elapsed time. Now is 09:00 at -03:00; 168 hours later it is
  // 12:00Z again, which summer time shows as 10:00 at -02:00.
  EXPECT_EQ(*parse_expires("7d", now), "2026-10-07T10:00:00-02:00");
}

TEST(HostValidation, AgeDurations) {
  EXPECT_EQ(*parse_age_duration("0"), LongDuration{});
  EXPECT_EQ(*parse_age_duration(" 30d"), (LongDuration{2'592'000, 0}));
  // Case matters in units: M is a month of 30.44 days, and 30.44 * 86400 = 2630016 seconds, while
  // m is a minute.
  EXPECT_EQ(*parse_age_duration("1M"), (LongDuration{2'630'016, 0}));
  EXPECT_EQ(*parse_age_duration("1m"), (LongDuration{60, 0}));
  EXPECT_EQ(*parse_age_duration("1.5s"), (LongDuration{1, 500'000'000}));
  EXPECT_EQ(*parse_age_duration("2\xc2\xb5s"), (LongDuration{0, 2000}));
  // The digits of one number may not be split by a space, and a count too large for 64 bits is an
  // error, not a wrapped value. Unlike the expiry message, this one quotes the text untrimmed.
  for (const char* bad : {" 30x", "30", "", "d", "1h x", "99999999999999999999y", "-1h", "3 0d"}) {
    auto r = parse_age_duration(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("invalid duration '") + bad + "': use e.g. 4h, 7d, 30d");
  }
}

TEST(HostValidation, ConnectionFieldsRefuseControlCharacters) {
  Host ok;
  ok.alias = "web";
  ok.host = "10.0.0.5";
  ok.user = "root";
  ok.jump = "bastion";
  // The tab is deliberate: a proxy command may hold one, while an alias with a tab is refused
  // below.
  ok.proxy_command = "nc\t%h %p";
  ok.algorithms["ciphers"] = "+aes128-cbc";
  EXPECT_TRUE(check_host_field_values(ok));

  struct Case {
    std::function<void(Host&)> spoil;
    std::string message;
  };
  // Most fields refuse control characters in general; the proxy command and identity files are
  // tested against line breaks. A proxy command that is set but blank is an error, because only
  // leaving it unset means a direct connection. For an algorithm, the map key serves as the field
  // name in the message.
  const Case cases[] = {
      {[](Host& h) { h.host = "web\nProxyCommand evil"; }, "invalid host 'web\\x0aProxyCommand evil': control characters are not allowed"},
      {[](Host& h) { h.user = "root\r"; }, "invalid user 'root\\x0d': control characters are not allowed"},
      {[](Host& h) { h.jump = "b\x1b[2J"; }, "invalid jump 'b\\x1b[2J': control characters are not allowed"},
      {[](Host& h) { h.alias = "web\t"; }, "invalid alias 'web\\x09': control characters are not allowed"},
      {[](Host& h) { h.algorithms["macs"] = "a\nb"; }, "invalid macs 'a\\x0ab': control characters are not allowed"},
      {[](Host& h) { h.proxy_command = "nc %h\nHost *"; }, "invalid proxy_command 'nc %h\\x0aHost *': line breaks are not allowed"},
      {[](Host& h) { h.identity_files = {"/k\n"}; }, "invalid identity file '/k\\x0a': line breaks are not allowed"},
      {[](Host& h) { h.proxy_command = "   "; },
       "invalid proxy_command '   ': the command is blank (leave the option out to connect directly)"},
      {[](Host& h) { h.proxy_command = ""; },
       "invalid proxy_command '': the command is blank (leave the option out to connect directly)"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case leaves just one bad field, so the message can only come from that
    // field.
    Host h = ok;
    c.spoil(h);
    auto r = check_host_field_values(h);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, ErrorCode::Usage);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace pelk

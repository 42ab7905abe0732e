/*
 * Converts between system clock instants and RFC 3339 text. Formatting cuts an instant into whole
 * seconds and nanoseconds, takes the calendar fields from the platform layer and joins the
 * fraction and zone to them. Parsing goes the other way: parse_rfc3339_parts checks the whole text
 * and does its own day arithmetic, parse_rfc3339 turns the parts into a SystemTime, and
 * stamp_before compares two texts through it. The functions share no state.
 */
#include "core/time.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/calendar.h"

namespace pelk {
namespace {

using namespace std::chrono;

// Splits a time point into whole seconds and the nanoseconds past them (floor, so times
// before 1970 still get a non-negative fraction).
void split(SystemTime t, std::time_t& secs, std::int64_t& nanos) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto s = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  // Division rounds toward zero, so -1 ns gives s = 0 and rem = -1; the step down makes that s =
  // -1 and nanos = 999'999'999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  nanos = rem;
}

std::string fraction(std::int64_t nanos, int digits) {
  if (digits <= 0) return {};
  // Padding to nine places keeps leading zeros: 5'000'000 ns becomes "005000000", and three digits
  // of it ".005". Digits are cut, not rounded, so a fraction never carries into the seconds.
  std::string nine = fmt::format("{:09d}", nanos);
  return "." + nine.substr(0, static_cast<std::size_t>(digits > 9 ? 9 : digits));
}

// Clears `ok` on failure but never sets it, so callers can chain several reads and test once. A
// position past the end counts as a failure.
int digits_of(std::string_view s, std::size_t pos, std::size_t count, bool& ok) {
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos + i >= s.size() || s[pos + i] < '0' || s[pos + i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[pos + i] - '0');
  }
  return v;
}

}  // namespace

std::string rfc3339_local(SystemTime t, int fraction_digits) {
  std::time_t secs;
  std::int64_t nanos;
  split(t, secs, nanos);
  LocalCalendar local = local_calendar(secs).value_or(LocalCalendar{});
  const std::tm& tm = local.fields;
  long off = local.utc_offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is printed apart, so hours and minutes must come from a positive number: -12600
  // becomes '-', 03 and 30.
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos, fraction_digits), sign,
                     off / 3600, (off % 3600) / 60);
}

std::string rfc3339_local_now() { return rfc3339_local(system_clock::now(), 3); }

namespace {

// UTC with `digits` fraction digits (chosen from the instant when none are given) and `zone`.
std::string utc_text(SystemTime t, std::optional<int> digits, std::string_view zone) {
  std::time_t secs;
  std::int64_t nanos;
  split(t, secs, nanos);
  std::tm tm = utc_calendar(secs).value_or(std::tm{});
  // Tests run from coarse to fine: 250'000'000 ns shows 3 digits, 1'500'000 ns shows 6
  // (".001500"), and 1 ns shows 9.
  int shown = digits ? *digits : nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos, shown), zone);
}

}  // namespace

std::string rfc3339_utc(SystemTime t) { return utc_text(t, std::nullopt, "Z"); }

std::string rfc3339_utc_millis(SystemTime t) { return utc_text(t, 3, "+00:00"); }

std::string now_rfc3339() { return rfc3339_local_now(); }

std::optional<Rfc3339Parts> parse_rfc3339_parts(std::string_view s) {
  bool ok = true;
  int year = digits_of(s, 0, 4, ok);
  // The length test must come before the indexing: 19 is the size of "YYYY-MM-DDTHH:MM:SS", and
  // the fixed positions read below rely on it too.
  if (!ok || s.size() < 19 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int mon = digits_of(s, 5, 2, ok), day = digits_of(s, 8, 2, ok);
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  int hh = digits_of(s, 11, 2, ok), mm = digits_of(s, 14, 2, ok), ss = digits_of(s, 17, 2, ok);
  if (!ok || s[13] != ':' || s[16] != ':') return std::nullopt;
  // Second 60 is let through for leap seconds and rolls over in the sum below, so 23:59:60 equals
  // 00:00:00 of the next day. The upper limit of the day is left to ymd.ok().
  if (mon < 1 || mon > 12 || day < 1 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100'000'000 ns, so ".25" adds 200'000'000 and 50'000'000. After
    // nine digits the scale is 0, and further digits are consumed without effect.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits_of(s, pos + 1, 2, ok), om = digits_of(s, pos + 4, 2, ok);
    if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    // The sign covers the minutes as well: "-03:30" is -(10800 + 1800) = -12600.
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto ymd = year_month_day{std::chrono::year{year}, month{static_cast<unsigned>(mon)}, std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses days the month lacks, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The fields are local to the written offset, so subtracting it gives UTC:
  // 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0.
  return Rfc3339Parts{days * 86400 + hh * 3600 + mm * 60 + ss - offset, nanos, offset};
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  auto parts = parse_rfc3339_parts(s);
  if (!parts) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_seconds{seconds{parts->secs}} + nanoseconds{parts->nanos});
}

std::int64_t unix_now_secs() {
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

bool stamp_before(std::string_view a, std::string_view b) {
  auto ta = parse_rfc3339(a), tb = parse_rfc3339(b);
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  if (ta && *ta != *tb) return *ta < *tb;
  // Reached for equal instants or when neither text parses; the byte order gives such ties a fixed
  // place.
  return a < b;
}

}  // namespace pelk

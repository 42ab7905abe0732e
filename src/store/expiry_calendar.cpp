/*
 * Converts between seconds since 1970 and calendar dates with plain integer arithmetic, asking
 * local_calendar only for the local fields and offset. For text, the local form finds the offset
 * and hands it to format_rfc3339_at_offset, which splits the shifted instant with civil_from_secs.
 * local_midnight goes the other way, from days_from_civil through a search over offsets.
 */
#include "store/expiry_calendar.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/calendar.h"

namespace pelk {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civil_from_secs(std::int64_t secs) {
  std::int64_t days = secs / 86400, rem = secs % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 gives day 0 and rem
  // -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Howard Hinnant's civil_from_days.
  days += 719468;
  // Eras are 400 years of 146097 days, counted from 1 March so that a leap day ends its year.
  // Subtracting 146096 makes the division round down for negative days.
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 is March and 10 is January, which belongs to the next civil year.
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{m <= 2 ? y + 1 : y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

std::string offset_text(int offset) {
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing, so -12600 gives "-03:30" and -1800 keeps its minus as
  // "-00:30".
  int a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a % 3600 / 60);
}

}  // namespace

// Inverse of civil_from_secs for whole days: 1970-01-01 becomes March-based year 1969, day 306 of
// it, and ends at 0. The day is not checked, so 31 April gives the number of 1 May.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string format_rfc3339_at_offset(std::int64_t secs, int offset_secs) {
  // The shifted value is split as if it were UTC: 0 at offset 3600 reads 01:00:00+01:00.
  Civil c = civil_from_secs(secs + offset_secs);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     offset_text(offset_secs));
}

std::optional<std::string> format_rfc3339_local_secs(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  auto local = local_calendar(t);
  if (!local) return std::nullopt;
  long year = local->fields.tm_year + 1900L;
  if (year < 1 || year > 9999) return std::nullopt;
  return format_rfc3339_at_offset(secs, static_cast<int>(local->utc_offset_seconds));
}

std::optional<std::int64_t> local_midnight(int year, unsigned month, unsigned day) {
  const std::int64_t as_utc = days_from_civil(year, month, day) * 86400;
  // Whatever offset holds at local midnight, it is one of those in force within a day of the
  // UTC reading; try each and keep the instants that really show that midnight.
  std::optional<std::int64_t> best;
  std::optional<long> last_offset;
  for (std::int64_t probe = as_utc - 26 * 3600; probe <= as_utc + 26 * 3600; probe += 900) {
    std::time_t t = static_cast<std::time_t>(probe);
    auto at_probe = local_calendar(t);
    if (!at_probe) continue;
    // Neighbouring probes mostly share an offset; only a change yields a new candidate to test.
    if (last_offset && *last_offset == at_probe->utc_offset_seconds) continue;
    last_offset = at_probe->utc_offset_seconds;
    std::int64_t candidate = as_utc - at_probe->utc_offset_seconds;
    std::time_t ct = static_cast<std::time_t>(candidate);
    auto at_candidate = local_calendar(ct);
    if (!at_candidate) continue;
    const std::tm& check = at_candidate->fields;
    // Besides gaps, this rejects dates that do not exist: 30 February comes back as a day in
    // March.
    if (check.tm_year + 1900 == year && static_cast<unsigned>(check.tm_mon + 1) == month &&
        static_cast<unsigned>(check.tm_mday) == day && check.tm_hour == 0 && check.tm_min == 0 && check.tm_sec == 0) {
      // With offsets of +2 h and +1 h both valid, the +2 h candidate is an hour earlier and is
      // kept.
      if (!best || candidate < *best) best = candidate;
    }
  }
  return best;
}

}  // namespace pelk

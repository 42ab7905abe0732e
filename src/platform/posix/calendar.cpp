/*
 * Splits a time into calendar fields with the re-entrant calls, which share no static buffer
 * between threads; an unrepresentable year gives nullopt.
 */
#include "platform/calendar.h"

namespace pelk {

std::optional<LocalCalendar> local_calendar(std::time_t t) {
  LocalCalendar out;
  if (!::localtime_r(&t, &out.fields)) return std::nullopt;
  out.utc_offset_seconds = out.fields.tm_gmtoff;
  return out;
}

std::optional<std::tm> utc_calendar(std::time_t t) {
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

}  // namespace pelk

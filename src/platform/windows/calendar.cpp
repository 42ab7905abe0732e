#include "platform/calendar.h"

namespace pelk {

std::optional<LocalCalendar> local_calendar(std::time_t t) {
  LocalCalendar out;
  if (::localtime_s(&out.fields, &t) != 0) return std::nullopt;
  // Windows keeps no offset in the fields: read the local fields back as if they were UTC.
  std::tm copy = out.fields;
  std::time_t as_utc = ::_mkgmtime(&copy);
  if (as_utc == static_cast<std::time_t>(-1)) return std::nullopt;
  out.utc_offset_seconds = static_cast<long>(as_utc - t);
  return out;
}

std::optional<std::tm> utc_calendar(std::time_t t) {
  std::tm tm{};
  if (::gmtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

}  // namespace pelk

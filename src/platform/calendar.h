// Calendar fields of an instant, in the local time zone or in UTC. The C library's thread-safe
// forms differ by system (localtime_r and tm_gmtoff here, localtime_s and no offset field on
// Windows), so callers get the fields and the zone's offset from one place.
#pragma once

#include <ctime>
#include <optional>

namespace pelk {

struct LocalCalendar {
  std::tm fields{};
  // Seconds east of UTC in force at that instant (daylight saving included).
  long utc_offset_seconds = 0;
};

// Nothing when the system cannot represent the instant in the local zone.
std::optional<LocalCalendar> local_calendar(std::time_t t);
std::optional<std::tm> utc_calendar(std::time_t t);

}  // namespace pelk

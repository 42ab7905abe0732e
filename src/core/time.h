// Time stamps in the forms the logs, records and update files use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

using SystemTime = std::chrono::system_clock::time_point;

// Local time as RFC 3339 with `fraction_digits` (0, 3, 6 or 9) and a numeric offset "+HH:MM";
// never "Z", even when the offset is zero.
std::string rfc3339_local(SystemTime t, int fraction_digits = 3);
// The current local time with milliseconds: the stamp of logs and records.
std::string rfc3339_local_now();

// UTC as RFC 3339 ending in "Z"; the fraction, when the sub-second part is not zero, has
// the fewest of 3, 6 or 9 digits that show it exactly.
std::string rfc3339_utc(SystemTime t);
// UTC with exactly three fraction digits and "+00:00": texts of this form sort in time order when
// compared byte by byte.
std::string rfc3339_utc_millis(SystemTime t);
// The stamp session, job and operation records carry: the local time, as rfc3339_local_now.
std::string now_rfc3339();

// Reads RFC 3339: date, 'T'/'t'/' ', time with optional fraction, then 'Z'/'z' or an offset.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// Orders record stamps by the instant they name, so local stamps written on either side of a change
// of offset (summer time) keep their order; texts that are no stamp come after, by their bytes.
bool stamp_before(std::string_view a, std::string_view b);

// The same text as whole seconds since 1970 (any year 0000 to 9999, beyond what a SystemTime
// holds), the fraction, and the offset it was written with ('Z' is 0).
struct Rfc3339Parts {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  int offset_secs = 0;
};
std::optional<Rfc3339Parts> parse_rfc3339_parts(std::string_view text);

// Whole milliseconds from `start` to now on the steady clock (0 should it run backwards): the
// durations of log events and results.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

// Whole seconds since 1970-01-01 UTC; 0 before that.
std::int64_t unix_now_secs();

}  // namespace pelk

// Calendar arithmetic for host expiry over the full range of years 1 to 9999 (wider than a
// nanosecond time point reaches): RFC 3339 text at a given or the local offset, local midnight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// Whole seconds with a numeric offset, never "Z": "2026-10-10T10:00:00+00:00".
std::string format_rfc3339_at_offset(std::int64_t secs, int offset_secs);

// The local time at `secs` with the offset in force then; nothing outside years 1 to 9999.
std::optional<std::string> format_rfc3339_local_secs(std::int64_t secs);

// The instant of local midnight starting `year-month-day`: the earlier one when midnight occurs
// twice, nothing when it does not occur (a daylight-saving gap at midnight).
std::optional<std::int64_t> local_midnight(int year, unsigned month, unsigned day);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace pelk

// The human-readable duration grammar of host options ("4h", "7d", "1h 30m", "1.5h", "2w"),
// without a cap: `--unused` ages and `--expires` spans may be months or years.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelk {

struct HumanDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below one second

  bool operator==(const HumanDuration&) const = default;
};

// "0" alone is zero; otherwise one or more number+unit terms, optionally separated by white
// space, summed. Units are case-sensitive (m minutes, M months). Nothing on any error: no unit,
// an unknown unit, empty text, or a sum past 2^64 seconds.
std::optional<HumanDuration> parse_human_duration(std::string_view text);

}  // namespace pelk

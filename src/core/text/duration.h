// Durations typed by users ("90", "90s", "1h 30m", "7d"), capped at seven days.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelk {

inline constexpr std::int64_t kMaxDurationSecs = 604800;

// A plain decimal number is a count of seconds, clamped to 0..7 days; anything else must read
// as number-and-unit components ("1.5h", "1h30m", "2 days"), and more than 7 days is refused.
// On failure the result is a one-line message for the caller to wrap into its own error.
std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);

// A wait's limit as a message names it: whole seconds ("30s", 1.5 s as "1s"), but "800ms" under a
// second, so a limit below one second never reads as "0s".
std::string wait_limit_text(std::chrono::milliseconds limit);

// A span that may be far longer than seven days (host expiry, prune ages).
struct LongDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below one second

  bool operator==(const LongDuration&) const = default;
};

// The number-and-unit grammar alone, trimmed and uncapped (up to 2^64-1 seconds); a plain
// number is refused for want of a unit. Fails with "invalid duration '{}': {}".
std::expected<LongDuration, std::string> parse_long_duration(std::string_view text);

}  // namespace pelk

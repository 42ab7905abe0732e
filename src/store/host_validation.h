// Checks of the values a user types for a saved host. Pure; every failure is USAGE, no hint.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text/duration.h"
#include "store/host.h"

namespace pelk {

// What the name rule below allows, as its refusals say it.
inline constexpr std::string_view kNameRuleText = "use letters, digits, '-', '_', '.' (max 64 chars)";

// 1 to 64 ASCII letters, digits, '-', '_' or '.', not starting with '-' and not only dots (an
// alias names secrets and key files, so "." and ".." must never reach a path). Also used for
// managed key names.
Result<void> check_alias(std::string_view alias);

// An RFC 3339 time (kept in its offset, whole seconds), a date (local midnight), or a duration
// from `now`; returns the RFC 3339 text stored as `expires`.
Result<std::string> parse_expires(std::string_view text,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The age of `host prune --unused` ("0" alone is zero).
Result<LongDuration> parse_age_duration(std::string_view text);

// Refuses control characters (line breaks included) in the fields that name where and how to
// connect and that `host export` writes into ssh_config lines: alias, host, user, jump, the
// algorithm entries, and line breaks in the file paths, proxy command and host-key alias.
// A value with a line feed would otherwise add lines of its own to an exported config.
Result<void> check_host_field_values(const Host& host);

}  // namespace pelk

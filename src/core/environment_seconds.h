// Limits a test shortens through the environment (a stall, a channel open, a lock wait).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace pelk {

// The whole number of seconds the variable `name` holds: 1 to `max_digits` decimal digits, above 0.
// None when it is unset or holds anything else, so the caller's own limit stands.
std::optional<std::chrono::seconds> environment_seconds(const char* name, std::size_t max_digits);

}  // namespace pelk

/*
 * Parses an environment variable strictly as decimal digits, so a sign, a space or a unit gives
 * none, just as an unset variable does.
 */
#include "core/environment_seconds.h"

#include <cstdint>

#include "platform/environment_text.h"

namespace pelk {

std::optional<std::chrono::seconds> environment_seconds(const char* name, std::size_t max_digits) {
  const auto text = environment_text(name);
  // With max_digits up to 18, the sum below fits a signed 64-bit count.
  if (!text || text->empty() || text->size() > max_digits) return std::nullopt;
  std::uint64_t secs = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (secs == 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

}  // namespace pelk

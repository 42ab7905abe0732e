/*
 * Copies an environment variable, keeping unset (nullopt) distinct from set but empty.
 */
#include "platform/environment_text.h"

#include <cstdlib>

namespace pelk {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace pelk

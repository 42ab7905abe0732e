/*
 * Asks the system for the host name, empty on failure; the withheld last byte keeps it
 * null-terminated.
 */
#include "platform/machine_name.h"

#include <unistd.h>

#include <array>

namespace pelk {

std::string local_machine_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

}  // namespace pelk

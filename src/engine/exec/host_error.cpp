/*
 * Prefixes once: "timed out" for db1 becomes "[db1] timed out", and a second pass changes nothing.
 */
#include "engine/exec/host_error.h"

#include <fmt/format.h>

namespace pelk {

Error prefix_error_with_host(std::string_view host, Error error) {
  if (error.message.find(host) == std::string::npos) error.message = fmt::format("[{}] {}", host, error.message);
  return error;
}

}  // namespace pelk

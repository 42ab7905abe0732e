// The port the system's services database gives a TCP service name ("ssh": 22, "http": 80), as
// OpenSSH's client reads a Port value that is not a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelk {

// None for a name the database does not hold (an empty name too).
std::optional<std::uint16_t> tcp_service_port(const std::string& name);

}  // namespace pelk

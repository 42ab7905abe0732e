// Whether a host text is a numeric IP address (IPv4 dotted quad or IPv6), read by the system's
// own address parser so that what counts as an address matches what the resolver takes.
#pragma once

#include <string>

namespace pelk {

bool is_ip_literal(const std::string& text);

}  // namespace pelk

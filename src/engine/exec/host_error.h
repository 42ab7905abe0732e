// The host prefix that the exec path puts on connect and run errors.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

// "[{host}] {message}" unless the message already names the host; code and hint unchanged.
Error prefix_error_with_host(std::string_view host, Error error);

}  // namespace pelk

// The error of a system service whose implementation for this operating system is not written
// yet: said plainly, never replaced by another system's behaviour.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

inline Error not_available_yet(std::string_view what) {
  return error_new(ErrorCode::Internal, std::string(what) + " is not available on this platform yet");
}

}  // namespace pelk

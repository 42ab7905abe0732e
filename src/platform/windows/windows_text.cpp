/*
 * Wraps the system's text for a code as an Io error.
 */
#include "platform/windows/windows_text.h"

#include <fmt/format.h>

namespace pelk::win {

Error windows_error(DWORD code) { return error_new(ErrorCode::Io, error_text(code)); }

}  // namespace pelk::win

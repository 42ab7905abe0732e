// The one place where log lines become JSON text, so the program's own JSON writer can take
// over in a single spot.
#pragma once

#include <string>

#include "core/json/value_fwd.h"

namespace pelk {

// Appends `value` as compact JSON followed by a line feed; false (and `out` unchanged) when it
// cannot be written.
bool append_json_line(std::string& out, const JsonValue& value);

}  // namespace pelk

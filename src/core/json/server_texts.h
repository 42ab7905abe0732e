// Cleaning of a result built from a server's answers (probe reports, samples): every text in it,
// member names included, loses the escapes and controls that would drive a terminal.
#pragma once

#include "core/json/value_fwd.h"

namespace pelk {

// Each string and member name goes through clean_terminal_text; numbers and structure stay.
// Two names that become equal keep the later value.
void clean_server_texts(JsonValue& value);

}  // namespace pelk

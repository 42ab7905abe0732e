// What happens to each block of bytes a session's terminal produces: decoding, prompt marks, the
// screen, full-screen program tracking, escape filtering, the transcript; and whether an automatic
// answer waits for the output to pause (autofill.h), for the reader to type then.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/session/output_state.h"

namespace pelk {

bool process_session_output(SessionOutputState& state, std::string_view bytes);

// Redraw events younger than 10 s; with `full_only` only whole-screen redraws.
std::size_t count_recent_redraws(const SessionOutputState& state, bool full_only);

}  // namespace pelk

// A block of a session's output followed by a pause: what the session types on its own once the
// output is quiet (the reader's timer, without the wait).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/session/autofill.h"
#include "engine/session/pipeline.h"

namespace pelk {

inline std::optional<std::string> output_then_quiet(SessionOutputState& state, std::string_view bytes) {
  if (!process_session_output(state, bytes)) return std::nullopt;
  return take_settled_answer(state, state.transcript_end());
}

}  // namespace pelk

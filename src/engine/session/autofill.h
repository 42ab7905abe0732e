// Answers a session gives on its own: the stored sudo password at a sudo (or doas) password prompt,
// and the reply of the first responder rule whose pattern the prompt line matches. One prompt line
// is answered once; a rejected stored password ends auto-fill for the session.
#pragma once

#include <optional>
#include <string>

#include "engine/session/output_state.h"

namespace pelk {

// Called at the end of every output block, with the session lock held.
std::optional<std::string> answer_prompt(SessionOutputState& state);

}  // namespace pelk

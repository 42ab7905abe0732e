// Answers a session gives on its own: the stored sudo password at a sudo (or doas) password prompt,
// and the reply of the first responder rule whose pattern the prompt line matches. Only a program's
// prompt is answered: the text left of the cursor on its row (a whole line printed above the cursor
// is output, such as `history` listing the command that holds the prompt's text), never the echo of
// a typed line nor the shell's own prompt, and one prompt line at most once; a rejected stored
// password ends auto-fill for the session.
#pragma once

#include <optional>
#include <string>

#include "engine/session/output_state.h"
#include "engine/session/readers.h"

namespace pelk {

// Called at the end of every output block, with the session lock held.
std::optional<std::string> answer_prompt(SessionOutputState& state);

// Whether `line` (the current line, session_prompt_line) is the prompt the session answered last:
// its answer has brought no line feed yet, or the line is that answered row seen again (the
// answer's echo moved the cursor below it) and the prompt was not printed again since. Such a
// prompt waits for nothing: its program has its answer.
bool is_answered_prompt(const SessionOutputState& state, const ScreenLine& line);

}  // namespace pelk

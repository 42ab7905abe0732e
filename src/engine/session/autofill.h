// Answers a session gives on its own: the stored sudo password at a sudo (or doas) password prompt,
// and the reply of the first responder rule whose pattern the prompt line matches. Only a program's
// prompt is answered: the text left of the cursor on its row (a whole line printed above the cursor
// is output, such as `history` listing the command that holds the prompt's text), never the echo of
// a typed line nor a shell's or an interpreter's own prompt, and one prompt line at most once; what a
// rule's answer brings (the reader's reply, its prompt again) never fires that rule again; a rejected
// stored password ends auto-fill for the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/session/output_state.h"
#include "engine/session/readers.h"

namespace pelk {

// How long the output must pause before an answer is typed. A program that prompts stops and waits;
// a block boundary in the middle of printed text that reads like a prompt (a file's "Password:" line,
// `history` listing the command that asked) is followed by more output at once, and an answer typed
// there would reach the shell after the command.
inline constexpr std::chrono::milliseconds kAnswerQuiet{150};

// Called at the end of every output block, with the session lock held: whether the line at the cursor
// calls for an answer (kept in `pending_answer`, replacing any earlier one). The reader types it with
// `take_settled_answer` once the output paused for `kAnswerQuiet`.
bool answer_prompt(SessionOutputState& state);

// The pending answer armed when the transcript ended at `armed_at`, when no output came since and no
// input was typed (both drop or replace it): it counts as given from now on. Else nothing.
std::optional<std::string> take_settled_answer(SessionOutputState& state, std::uint64_t armed_at);

// Whether `line` (the current line, session_prompt_line) is the prompt the session answered last:
// its answer has brought no line feed yet, or the line is that answered row seen again (the
// answer's echo moved the cursor below it) and the prompt was not printed again since. Such a
// prompt waits for nothing: its program has its answer.
bool is_answered_prompt(const SessionOutputState& state, const ScreenLine& line);

}  // namespace pelk

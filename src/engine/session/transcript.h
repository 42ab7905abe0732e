// The session's in-memory transcript and its log file: appending cleaned output (masking known
// secrets, finding the begin and end markers of the pending run and of runs left in nested shells,
// bounding memory), streaming it to the log, and note lines in the log.
#pragma once

#include <string>
#include <string_view>

#include "engine/session/output_state.h"

namespace pelk {

void append_session_output(SessionOutputState& state, std::string_view text);

// Hands the next stretch of transcript to the log (redacted). Without `force` the last
// `longest_secret` bytes wait; with `whole_lines` only complete lines go (unless 64 KiB pile up).
void flush_session_log(SessionOutputState& state, bool force, bool whole_lines);

// Everything pending first, then CR LF, U+E00F, the note (through `mask_for_session_log`), CR LF.
void write_session_log_note(SessionOutputState& state, std::string_view note);

// A text on its way to the log: the session's known secrets masked, then secrets written in it
// (passwords in commands, tokens in assignments) redacted. Clip a text only after this, or a clip
// could cut a secret in two and leave half of it unmasked.
std::string mask_for_session_log(const SessionOutputState& state, std::string_view text);

}  // namespace pelk

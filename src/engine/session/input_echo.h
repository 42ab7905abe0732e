// The terminal's echo of typed input. What an agent types comes back from the terminal before any
// output of the program that reads it; that echo is not output: waits and expects never match it and
// agents are not handed it back. It is found line by line right after the point the input was written
// (the shell's line editor repeats the first character of each wrapped row after a carriage return),
// and once more after a prompt mark for lines that were typed while another program held the
// terminal, or after the mark but before the prompt was drawn: the shell reads those itself, later,
// echoing them again behind its prompt, and the session then is not at its prompt any more. Only the
// shell's drawing may stand in front of an echo on its row (a prompt drawn late, or again); a row with
// anything else in front is output, however it ends. Called with the session lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/output_state.h"

namespace pelk {

// The visible characters of one echoed line: white space, control characters and the character a
// line editor repeats after a carriage return where a long line wraps are left out.
std::string squeeze_echo_text(std::string_view text);

// Starts looking for the echo of `input` at the transcript's end. `at_shell_prompt`: the shell was
// idle at its prompt, so it reads the lines at once; otherwise they are also kept as lines the shell
// may read after its next prompt. Input holding keys (escape sequences, control characters) is not
// looked for: its echo is not its text. True when the lines were typed after the shell's prompt mark
// but before it drew its prompt: the shell reads them later, echoing them again behind its prompt.
bool start_input_echo(SessionOutputState& state, std::string_view input, bool at_shell_prompt);

// A prompt mark arrived at the transcript's end: queued lines echoed after it were read by the shell.
void watch_after_prompt_mark(SessionOutputState& state);

// After output was appended: turns echoed lines into echo spans, and notes a queued line the shell
// read after its prompt (the session is then running it). True when an echoed line ended exactly at
// the transcript's end (the screen's cursor then stands where the line's output begins).
bool advance_input_echo(SessionOutputState& state);

// Whether the shell's prompt can be trusted with lines typed while another program ran still queued:
// none is, or the prompt has been drawn after its mark and `quiet` passed without output (the shell
// echoes a queued line right after drawing its prompt).
bool queued_lines_settled(const SessionOutputState& state, std::chrono::milliseconds quiet);

// True while lines are still awaited (their echo may be arriving).
bool awaiting_input_echo(const SessionOutputState& state);

// True while the screen may show a typed line's echo that the shell has not taken yet: the screen's
// text then says nothing about what the input brought.
bool echo_on_screen(const SessionOutputState& state);

// Remembers a stretch of echo (the oldest goes beyond the limit).
void add_echo_span(SessionOutputState& state, TextSpan span);

// The echo of a line the session typed for a run (`line`, squeezed) from where it was typed to `end`:
// no output, and left out of the log but for a prompt the shell drew in front of it on its row (it
// drew its prompt after the line was typed), which stays on a row of its own.
void add_typed_line_echo(SessionOutputState& state, std::uint64_t from, std::uint64_t end, const std::string& line);

// About to type at the shell's prompt: the prompt's text (from its mark on) is no output of what is
// typed either, though the log keeps it, where the terminal showed it.
void note_typed_at_prompt(SessionOutputState& state);

// Where the echo of a line the session typed for itself ends: after the first line feed that follows it.
std::uint64_t own_line_echo_end(const SessionOutputState& state, const OwnLine& own);

// Every stretch of [from, to) that is echo, in order: closed echo spans, the echo still arriving, and
// the echo of a line the session typed for itself that the shell has not finished with yet.
std::vector<TextSpan> echo_in_range(const SessionOutputState& state, std::uint64_t from, std::uint64_t to);

// Where typed input's echo may still be arriving, not yet told apart from output: a line the session
// typed for itself that the shell has not finished with, an agent's line whose echo is awaited, lines
// the shell may still echo again behind its prompt. None when nothing is awaited.
std::optional<std::uint64_t> undecided_echo_start(const SessionOutputState& state);

// The first offset at or after `from` that does not begin an echo.
std::uint64_t skip_input_echo(const SessionOutputState& state, std::uint64_t from);

}  // namespace pelk

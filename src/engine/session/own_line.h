// What the session types and prints for its own bookkeeping never reaches the screen an agent is
// shown: the prompt hook, the locale line, a run's marked command line, and the marker lines a run
// prints. A marker line goes to the transcript (where a run's begin and end are found) but not to the
// screen; a typed line's echo is wiped off the screen once the shell has read the line, and a run's
// command is shown in its place as a person would have typed it. Called with the session lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/output_state.h"

namespace pelk {

// About to type `typed`, a line of the session's own: its echo starts at the cursor. `until_mark`: the
// next prompt mark ends it (the whole prompt row goes, the shell draws its prompt again); otherwise
// the pending run's begin marker does, and `display` (the agent's command) is shown after the prompt.
void arm_own_line(SessionOutputState& state, std::string_view typed, bool until_mark, std::string display);
// The same for a run's line typed after text that was already on the shell's line (it clears that
// text first): the echo's screen starts where that text began, at `row` (counted with
// scrolled_rows()) and `col`.
void arm_own_line_at(SessionOutputState& state, std::uint64_t row, std::uint16_t col, std::string display);

// The shell has read the armed line: its echo becomes an echo span and leaves the screen.
void finish_own_line(SessionOutputState& state);

// A prompt mark came: it answers the oldest of the armed lines the shell had not read yet.
void own_line_at_mark(SessionOutputState& state);

// Whether the shell has shown nothing since an armed until-mark line of ours but its echo: it has
// not read the line yet (a shell slow to start), and what is typed now reaches it after that line.
bool own_line_unanswered(const SessionOutputState& state);

// While the screen shows nothing since an armed line of ours but its echo (the shell has not read
// it yet): the screen row and column where that echo begins. What the session shows stops there.
struct ScreenPoint {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
};
std::optional<ScreenPoint> unanswered_own_echo(const SessionOutputState& state);

// The screen row, counted with scrolled_rows(), of the cursor.
std::uint64_t cursor_row_id(const TerminalScreen& screen);

struct ScreenSegment {
  enum class Kind { Text, Head, Break, Marker };  // Head: a possible marker cut off at the piece's end
  Kind kind = Kind::Text;
  std::string_view text;
  bool begin = false;       // a begin marker (else an end marker)
  std::string id;           // the marker's run id
  bool erase_head = false;  // the marker began at the end of the last piece, which the screen already shows
};

// Splits one piece of decoded output at marker lines. A Break is the line break an end marker prints
// before itself; the screen takes it only when the cursor is not at the start of a row. A marker cut
// off at the piece's end is shown for now and remembered, and wiped when the next piece completes it.
std::vector<ScreenSegment> screen_segments(SessionOutputState& state, std::string_view piece);

}  // namespace pelk

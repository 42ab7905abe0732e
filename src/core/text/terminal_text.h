// Turning terminal output into plain text: the streaming escape filter that keeps only what
// changes a line's visible text, the stripper for finished text, and the resolution of
// carriage returns, backspaces and line erasure into the text a reader would see.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// Carry line erasure from the escape filter to apply_terminal_line_edits.
inline constexpr char32_t kEraseToLineEnd = 0xE000;  // from the cursor to the end of the line
inline constexpr char32_t kEraseWholeLine = 0xE001;

enum class EscapeState { Ground, Escape, Csi, String, StringEscape, Charset };

// What the escape filter carries from one chunk to the next.
struct EscapeFilter {
  EscapeState state = EscapeState::Ground;
  std::string params;  // of the control sequence being read; at most 32 bytes are kept
};

// Appends `text` to `out` without escape sequences and controls, except backspace, tab, line
// feed and carriage return; cursor moves along the line become spaces, backspaces or a carriage
// return and line erasure becomes kEraseToLineEnd or kEraseWholeLine. Sequences may be split
// across calls.
void filter_terminal_escapes_into(EscapeFilter& filter, std::string_view text, std::string& out);

// Strips every escape, control and string sequence from finished text, keeping printable
// characters and line feeds only; text without ESC keeps its controls and has carriage-return
// and backspace overwrites applied instead.
std::string clean_terminal_text(std::string_view text);

// Resolves backspace, tab, carriage return and the two erase characters into the text a
// terminal would show, line by line; other controls are dropped.
std::string apply_terminal_line_edits(std::string_view text);

}  // namespace pelk

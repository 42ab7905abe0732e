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
// characters and line feeds only; text without ESC has carriage-return and backspace overwrites
// applied instead, and its other controls (but tab) dropped.
std::string clean_terminal_text(std::string_view text);

// Resolves backspace, tab, carriage return and the two erase characters into the text a
// terminal would show, line by line; other controls are dropped.
std::string apply_terminal_line_edits(std::string_view text);

enum class LineFeeds { Escape, Keep };

// Text that came from elsewhere (a remote file name or path, a server's message), shown as it is
// but for what would steer the terminal or bend the row: line feed "\\n" (kept as it is with
// LineFeeds::Keep, for texts of several lines), carriage return "\\r", tab "\\t", escape "\\e",
// every other C0 or C1 control and DEL "\\xNN" (a C1 control by its code point), invalid UTF-8
// bytes "\\xNN", and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) and line and paragraph separators (U+2028, U+2029) "\\uNNNN".
std::string escape_controls(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);

}  // namespace pelk

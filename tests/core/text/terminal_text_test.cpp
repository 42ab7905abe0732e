/*
 * Follows terminal output through its stages: a filter turns escape sequences into simple line
 * edits, and a second step applies those edits to the text. Erase commands travel between the two
 * as private-use characters, which both sides must agree on. Separate tests cover the one-call
 * cleaner, the escaper that makes controls visible, and the decoder that filters as bytes arrive.
 * Sequences and characters may be split between chunks, so the filter and the decoder keep state
 * from one call to the next.
 */
#include "core/text/terminal_text.h"

#include "core/text/output_decoder.h"

namespace pelk {
namespace {

// Both markers are private-use code points, so ordinary text is not expected to contain them. They
// are written as raw UTF-8 bytes because the results are compared byte by byte.
const std::string kEraseEnd = "\xEE\x80\x80";   // U+E000
const std::string kEraseLine = "\xEE\x80\x81";  // U+E001

std::string filter(const std::vector<std::string>& chunks) {
  // One filter serves all chunks of a case; a fresh one per chunk would forget a sequence cut in
  // the middle, such as "\x1B[1" followed by ";31m".
  EscapeFilter f;
  std::string out;
  for (const auto& c : chunks) filter_terminal_escapes_into(f, c, out);
  return out;
}

TEST(FilterTerminalEscapes, KeepsOnlyLineEdits) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string out;
  };
  // A move right becomes spaces and a move left becomes backspaces, capped at 256. A count too
  // large to parse falls back to 1, but leading zeros do not make it large: the padded 2 still
  // gives two spaces. Moving to column 1 becomes "\r", while column 3 is dropped. Some literals
  // are split because a hex escape would swallow following letters such as the "a" of "after".
  const Case cases[] = {
      {"colour", {"a\x1B[1;31mred\x1B[0m b"}, "ared b"},
      {"colour split", {"a\x1B[1", ";31mred"}, "ared"},
      {"split after esc", {"a\x1B", "[31mred"}, "ared"},
      {"cursor forward 5", {"a\x1B[5Cb"}, "a     b"},
      {"cursor forward default", {"\x1B[C|\x1B[0C|\x1B[2;3C"}, " | | "},
      {"cursor back capped", {"\x1B[999D"}, std::string(256, '\b')},
      {"cursor back huge", {"\x1B[99999999999999999999999D"}, "\b"},
      {"cursor forward zero-padded", {"a\x1B[00000000000000000000002Cb"}, "a  b"},
      {"cursor back plus sign", {"\x1B[+2D"}, "\b\b"},
      {"column one", {"x\x1B[Gy\x1B[1Gz\x1B[3Gw"}, "x\ry\rzw"},
      {"erase in line", {"\x1B[K|\x1B[0K|\x1B[2K|\x1B[1K"}, kEraseEnd + "|" + kEraseEnd + "|" + kEraseLine + "|"},
      {"title bel", {"\x1B]0;my title\x07" "after"}, "after"},
      {"title st", {"\x1B]0;t\x1B\\after"}, "after"},
      {"title split", {"\x1B]0;my ", "title\x07", "after"}, "after"},
      {"charset", {"\x1B(Bok"}, "ok"},
      {"save cursor and keypad", {"\x1B" "7a\x1B=b"}, "ab"},
      {"dcs", {"\x1BPq#0;2\x1B\\x"}, "x"},
      {"c1 csi", {"a\xC2\x9B" "31mb"}, "ab"},
      {"c1 dropped", {"a\xC2\x85" "b"}, "ab"},
      {"controls", {"a\x07" "b\x0C" "c\x0B" "d\x7F" "e\tf\r\n\b"}, "abcde\tf\r\n\b"},
      {"private mode", {"\x1B[?25lhidden\x1B[?25h"}, "hidden"},
      {"utf-8 passes", {"héllo 中文"}, "héllo 中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter(c.chunks), c.out) << c.name;
}

// Runs of text are scanned a word at a time: whatever needs attention is found at every offset
// of a word, and long runs of dropped controls go as a whole without taking text with them.
TEST(FilterTerminalEscapes, FindsEveryControlWhereverItSits) {
  struct Piece {
    std::string in, out;
  };
  const Piece pieces[] = {
      {std::string(1, '\0'), ""},
      {std::string(37, '\0') + "\x07\x01", ""},
      {"\x1B[31m", ""},
      {"\t", "\t"},
      {"\r\n", "\r\n"},
      {"\x7F", ""},
      {"\xC2\x9B" "1C", " "},
      {"\xC2\xA0", "\xC2\xA0"},  // no-break space: text, not a C1 control
      {"é中", "é中"},
      {"~", "~"},
  };
  for (const auto& piece : pieces) {
    // Twenty offsets put the piece at every position of an 8-byte word more than once. The tail
    // length runs from 23 down to 15 and starts again, so the distance to the end of the input
    // varies too.
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(23 - at % 9, 'z');
      EXPECT_EQ(filter({before + piece.in + after}), before + piece.out + after)
          << "piece " << ::testing::PrintToString(piece.in) << " at " << at;
    }
  }
}

TEST(ApplyTerminalLineEdits, ResolvesOverwrites) {
  // Carriage return and backspace move the position without erasing, so "abc\rX" keeps "bc".
  // Erasing the line keeps the position as well: after "abc" it is 3, so Z lands behind three
  // spaces. Backspace stops at the line start, and an overwrite replaces a whole character, not a
  // byte.
  const std::pair<std::string, std::string> cases[] = {
      {"abc\rX", "Xbc"},
      {"abc\b\bX", "aXc"},
      {"abc\r\nd", "abc\nd"},
      {"abc\r", "abc"},
      {"abcdef\rab" + kEraseEnd, "ab"},
      {"abcdef\rabc" + kEraseLine + "Z", "   Z"},
      {"\b\bx", "x"},
      {"a\tb", "a\tb"},
      {"trailing   \nnext", "trailing   \nnext"},
      {"10%\r50%\r100%\n", "100%\n"},
      {"bell\x07 gone", "bell gone"},
      {"中文\rX", "X文"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(apply_terminal_line_edits(in), out) << in;
}

TEST(CleanTerminalText, ProgressLines) {
  // Without escape sequences the carriage returns rewrite the line.
  EXPECT_EQ(clean_terminal_text("10%\r50%\r100%\ndone\n"), "100%\ndone\n");
  // With a colour sequence the stripper drops the carriage returns first, so every version stays.
  EXPECT_EQ(clean_terminal_text("\x1B[32m10%\r50%\r100%\x1B[0m\ndone\n"), "10%50%100%\ndone\n");
  // The tab goes too, because this input contains escape sequences; without them a tab stays.
  EXPECT_EQ(clean_terminal_text("a\x1B]0;title\x07" "b\tc\x1BPdata\x1B\\d\n"), "abcd\n");
  EXPECT_EQ(clean_terminal_text("plain text"), "plain text");
  EXPECT_EQ(clean_terminal_text("x\x1B[1;2Hy\x1B[?1049hz"), "xyz");
}

// What a hostile server prints never moves the terminal's cursor over other lines, rings, titles
// or writes the clipboard once cleaned, with or without escape sequences in it.
TEST(CleanTerminalText, NoControlOfTheServerSurvives) {
  // The C1 character is dropped alone here, so its "2J" stays as harmless text, whereas the filter
  // above removes the whole sequence.
  const std::pair<std::string, std::string> cases[] = {
      {"safe\b\b\b\bEVIL\n", "EVIL\n"},
      {"bell\x07 and vt\x0B and ff\x0C\n", "bell and vt and ff\n"},
      {"c1 csi \xC2\x9B" "2J here\n", "c1 csi 2J here\n"},
      {"del\x7F\n", "del\n"},
      {"\x1B]52;c;ZWNobyBwd25lZA==\x07\x1B]0;title\x07\x1B[2Jclean\b\n", "clean\n"},
      {"tab\tstays\n", "tab\tstays\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_terminal_text(in), out) << in;
}

TEST(EscapeControls, ShowsEveryControlAsText) {
  // Newline, return, tab and escape have short forms; the others become \x and two lower-case
  // digits. A C1 control is shown by its code point, so the bytes C2 9B read \x9b, while a byte
  // that is not valid UTF-8 is shown as itself.
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"two\nlines", "two\\nlines"},
      {"\x1B]0;t\x07", "\\e]0;t\\x07"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"del\x7F", "del\\x7f"},
      {"c1\xC2\x9B", "c1\\x9b"},
      {"bad\xFFutf8", "bad\\xffutf8"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_controls(in), out) << in;
}

TEST(OutputDecoder, FiltersWhileDecoding) {
  auto d = new_output_decoder(std::nullopt);
  // The chunks cut both a colour sequence and the two bytes of "é", so neither can be completed
  // within a single push.
  std::string out = push_decoder_bytes(d, "\x1B[1");
  out += push_decoder_bytes(d, ";31mcaf\xC3");
  out += push_decoder_bytes(d, "\xA9\x1B[0m\n");
  out += finish_output_decoder(d);
  EXPECT_EQ(out, "café\n");
}

}  // namespace
}  // namespace pelk

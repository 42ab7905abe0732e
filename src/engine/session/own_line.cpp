#include "engine/session/own_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/redact.h"
#include "core/text/utf8.h"
#include "engine/session/input_echo.h"

namespace pelk {
namespace {

constexpr std::string_view kMarkerIntro = "__PELK_";
constexpr std::size_t kEchoTail = 24;  // visible characters that tell a typed line's echo
constexpr std::size_t kPromptEchoHead = 16;  // typed characters that find a line's echo after its prompt
constexpr std::size_t kUnansweredLook = 4096;  // output bytes looked at for an unanswered line's echo

enum class Fit { None, Partial, Whole };

struct MarkerLine {
  Fit fit = Fit::None;
  std::size_t length = 0;
  bool begin = false;
  std::string id;
};

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A begin ("__PELK_B_" id) or end ("__PELK_E_" id "_" status) marker line at the text's start, with
// its line break; Partial when the text ends before the line could be told apart.
MarkerLine marker_line_at(std::string_view t) {
  MarkerLine m;
  std::size_t i = 0;
  auto partial = [&] {
    m.fit = Fit::Partial;
    m.length = t.size();
    return m;
  };
  for (; i < kMarkerIntro.size(); ++i) {
    if (i >= t.size()) return partial();
    if (t[i] != kMarkerIntro[i]) return m;
  }
  if (i >= t.size()) return partial();
  if (t[i] != 'B' && t[i] != 'E') return m;
  m.begin = t[i++] == 'B';
  if (i >= t.size()) return partial();
  if (t[i++] != '_') return m;
  for (int k = 0; k < 8; ++k, ++i) {
    if (i >= t.size()) return partial();
    if (!id_char(t[i])) return m;
  }
  m.id = std::string(t.substr(i - 8, 8));
  if (!m.begin) {
    if (i >= t.size()) return partial();
    if (t[i++] != '_') return m;
    std::size_t digits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (++digits > 20) return m;
    }
    if (i >= t.size()) return partial();
    if (digits == 0) return m;
  }
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  if (i < t.size() && t[i] == '\r') ++i;
  if (i >= t.size()) return partial();
  if (t[i] != '\n') return m;
  m.fit = Fit::Whole;
  m.length = i + 1;
  return m;
}

// The agent's command as a terminal would show it typed: one row per line, control characters left out.
std::string shown_command(std::string_view command) {
  if (command.empty()) return {};
  std::string out;
  std::size_t pos = 0;
  while (pos < command.size()) {
    std::size_t start = pos;
    char32_t c = utf8::next(command, pos);
    if (c == '\n') out += "\r\n";
    else if (c == '\t') out += ' ';
    else if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) out.append(command.substr(start, pos - start));
  }
  out += "\r\n";
  return out;
}

// The prompt the shell drew before a carried run's echo, as the screen shows it (its rows joined):
// from the row of its mark to the run's first typed characters, less the space the line starts with.
std::string prompt_before_echo(const TerminalScreen& screen, const OwnLine& own) {
  const std::uint64_t pushed = screen.scrolled_rows();
  if (!own.prompt_row || own.head.empty() || *own.prompt_row < pushed) return {};
  std::string rows;
  for (std::uint64_t r = *own.prompt_row - pushed; r <= screen.cursor_row(); ++r) {
    std::string text = screen.row_text(static_cast<std::uint16_t>(r));
    std::size_t at = text.find(own.head);
    if (at != std::string::npos) {
      if (at > 0 && text[at - 1] == ' ') --at;
      return rows + text.substr(0, at);
    }
    rows += utf8::trim_end_space(text);
    rows += "\r\n";
  }
  return {};
}

}  // namespace

std::uint64_t cursor_row_id(const TerminalScreen& screen) { return screen.scrolled_rows() + screen.cursor_row(); }

void arm_own_line(SessionOutputState& state, std::string_view typed, bool until_mark, std::string display) {
  const auto& screen = state.emulator;
  std::optional<OwnLine> earlier;
  if (state.own_line && state.own_line->until_mark) earlier = std::move(state.own_line);
  OwnLine own;
  own.typed_at = state.transcript_end();
  if (until_mark) {
    // The prompt row goes with the echo, so its text in the transcript goes with it too.
    auto lf = state.transcript.rfind('\n');
    own.typed_at = state.transcript_base + (lf == std::string::npos ? 0 : lf + 1);
  }
  own.origin_row = cursor_row_id(screen);
  own.origin_col = until_mark ? 0 : screen.cursor_col();
  if (own.origin_col > 0) own.prompt_text = screen.row_text(screen.cursor_row(), 0, own.origin_col);
  own.until_mark = until_mark;
  own.display = std::move(display);
  std::string squeezed = squeeze_echo_text(typed);
  own.tail = squeezed.substr(squeezed.size() > kEchoTail ? squeezed.size() - kEchoTail : 0);
  // The transcript holds a known secret's mask, never the secret: so does the echo looked for.
  if (!until_mark) own.visible = squeeze_echo_text(mask_known_values(typed, state.known_secrets));
  if (earlier) {
    // The shell has not read that line yet: its echo is on the screen before this one's.
    own.typed_at = earlier->typed_at;
    own.origin_row = earlier->origin_row;
    own.origin_col = earlier->origin_col;
    own.prompt_text = std::move(earlier->prompt_text);
    own.marks_due = earlier->marks_due + (until_mark ? 1 : 0);
    own.carried = !until_mark;
    if (own.carried) own.head = std::string(utf8::trim_space(typed).substr(0, kPromptEchoHead));
  }
  state.input_row = until_mark ? own.origin_row : own.origin_row + 1;
  state.own_line = std::move(own);
}

void arm_own_line_at(SessionOutputState& state, std::uint64_t row, std::uint16_t col, std::string display) {
  arm_own_line(state, std::string_view(), false, std::move(display));
  auto& own = *state.own_line;
  own.carried = false;  // its echo starts where the cleared text began
  const auto& screen = state.emulator;
  const std::uint64_t pushed = screen.scrolled_rows();
  own.origin_row = row;
  own.origin_col = col;
  own.prompt_text.clear();
  if (row >= pushed && row - pushed < screen.rows() && col > 0) {
    own.prompt_text = screen.row_text(static_cast<std::uint16_t>(row - pushed), 0, col);
  }
  state.input_row = row + 1;
}

void finish_own_line(SessionOutputState& state) {
  if (!state.own_line) return;
  OwnLine own = std::move(*state.own_line);
  state.own_line.reset();
  if (own.carried) own.prompt_text = prompt_before_echo(state.emulator, own);
  // A run's marked line is bookkeeping up to its begin marker; of the session's other lines only the
  // echo is (errors the shell printed for them stay output).
  if (own.until_mark) add_echo_span(state, {own.typed_at, own_line_echo_end(state, own)});
  else add_typed_line_echo(state, own.typed_at, state.transcript_end(), own.visible);
  auto& screen = state.emulator;
  if (screen.alt_screen()) return;
  const std::uint64_t pushed = screen.scrolled_rows();
  std::string seq;
  if (own.origin_row >= pushed) {
    std::uint64_t row = std::min<std::uint64_t>(own.origin_row - pushed, screen.rows() - 1u);
    seq = fmt::format("\x1b[{};{}H\x1b[J", row + 1, own.origin_col + 1);
    if (own.carried) seq += own.prompt_text;
  } else {
    // The echo was taller than the screen: its rows went into the scrollback with the prompt's.
    screen.drop_scrollback_tail(static_cast<std::size_t>(pushed - own.origin_row));
    seq = "\x1b[H\x1b[J" + own.prompt_text;
  }
  seq += shown_command(own.display);
  screen.feed(seq);
  state.input_row = cursor_row_id(screen);
}

void own_line_at_mark(SessionOutputState& state) {
  auto& own = state.own_line;
  if (!own) return;
  if (!own->until_mark) {
    if (own->carried) own->prompt_row = cursor_row_id(state.emulator);
    return;
  }
  if (own->marks_due > 1) {
    --own->marks_due;
    return;
  }
  finish_own_line(state);
}

bool own_line_unanswered(const SessionOutputState& state) {
  const auto& own = state.own_line;
  if (!own || !own->until_mark || own->tail.empty() || own->typed_at < state.transcript_base) return false;
  std::string_view since = std::string_view(state.transcript).substr(state.transcript_pos(own->typed_at));
  if (since.size() > kUnansweredLook) since.remove_prefix(since.size() - kUnansweredLook);
  return squeeze_echo_text(since).ends_with(own->tail);
}

std::optional<ScreenPoint> unanswered_own_echo(const SessionOutputState& state) {
  const auto& screen = state.emulator;
  // Only while the echo is the last the shell showed: whatever it answers (an error, a prompt) shows.
  if (screen.alt_screen() || !own_line_unanswered(state)) return std::nullopt;
  const auto& own = *state.own_line;
  if (own.origin_row < screen.scrolled_rows()) return std::nullopt;
  const std::uint64_t row = own.origin_row - screen.scrolled_rows();
  if (row > screen.cursor_row()) return std::nullopt;
  return ScreenPoint{static_cast<std::uint16_t>(row), own.origin_col};
}

std::vector<ScreenSegment> screen_segments(SessionOutputState& state, std::string_view piece) {
  using Kind = ScreenSegment::Kind;
  std::vector<ScreenSegment> out;
  std::size_t pos = 0;
  if (!state.marker_head.empty()) {
    std::string joined = state.marker_head;
    joined.append(piece.substr(0, std::min<std::size_t>(piece.size(), 64)));
    auto m = marker_line_at(joined);
    if (m.fit == Fit::Whole && m.length > state.marker_head.size()) {
      pos = m.length - state.marker_head.size();
      out.push_back({Kind::Marker, piece.substr(0, pos), m.begin, m.id, true});
    }
    state.marker_head.clear();
  }
  const bool row_start_before =
      pos > 0 || state.transcript.empty() || state.transcript.back() == '\n' || state.transcript.back() == '\r';
  std::size_t text_start = pos;
  std::size_t at = piece.find(kMarkerIntro, pos);
  while (at != std::string_view::npos) {
    bool row_start = at > 0 ? (piece[at - 1] == '\n' || piece[at - 1] == '\r') : row_start_before;
    auto m = row_start ? marker_line_at(piece.substr(at)) : MarkerLine{};
    if (m.fit == Fit::Partial) {
      state.marker_head = std::string(piece.substr(at));
      if (at > text_start) out.push_back({Kind::Text, piece.substr(text_start, at - text_start)});
      out.push_back({Kind::Head, piece.substr(at)});
      return out;
    }
    if (m.fit == Fit::None) {
      at = piece.find(kMarkerIntro, at + 1);
      continue;
    }
    std::size_t cut = at;
    if (!m.begin && cut > text_start && piece[cut - 1] == '\n') {
      --cut;
      if (cut > text_start && piece[cut - 1] == '\r') --cut;
    }
    if (cut > text_start) out.push_back({Kind::Text, piece.substr(text_start, cut - text_start)});
    if (cut < at) out.push_back({Kind::Break, piece.substr(cut, at - cut)});
    out.push_back({Kind::Marker, piece.substr(at, m.length), m.begin, m.id, false});
    text_start = at + m.length;
    at = piece.find(kMarkerIntro, text_start);
  }
  if (text_start < piece.size()) out.push_back({Kind::Text, piece.substr(text_start)});
  return out;
}

}  // namespace pelk

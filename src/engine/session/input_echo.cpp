#include "engine/session/input_echo.h"

#include <algorithm>
#include <optional>

#include "core/text/redact.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/session/prompt.h"

namespace pelk {
namespace {

constexpr std::uint32_t kLinesAfterMark = 8;  // lines after a prompt mark that may hold a queued line's echo
constexpr std::size_t kEchoSlack = 512;       // bytes beyond its own length an echo may take without a line feed
constexpr std::uint32_t kOwnEchoLines = 6;    // lines after a session line that may hold its echoes

// Keys and control characters have an echo of their own (or none); only plain typed text is looked for.
bool plain_typing(std::string_view input) {
  for (unsigned char c : input) {
    if (c == '\r' || c == '\n' || c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The typed lines, squeezed; whether the last one was ended by Enter.
std::vector<std::string> typed_lines(std::string_view input, bool& last_has_enter) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\r' && input[i] != '\n') continue;
    lines.push_back(squeeze_echo_text(input.substr(start, i - start)));
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') ++i;
    start = i + 1;
  }
  last_has_enter = start == input.size();
  if (!last_has_enter) lines.push_back(squeeze_echo_text(input.substr(start)));
  return lines;
}

// A stretch's visible characters (as squeeze_echo_text keeps them) and, for each of their bytes,
// where in the stretch its character starts.
struct Squeezed {
  std::string text;
  std::vector<std::size_t> at;
};

Squeezed squeeze_with_offsets(std::string_view text) {
  Squeezed out;
  char32_t prev = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = utf8::next(text, pos);
    if (c == '\r') {
      // Filling the last column, a line editor writes the next row's first character, returns to the
      // row's start and writes it again.
      std::size_t peek = pos;
      if (prev != 0 && peek < text.size() && utf8::next(text, peek) == prev) pos = peek;
      continue;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == kEraseToLineEnd || c == kEraseWholeLine ||
        utf8::is_space(c)) {
      continue;
    }
    utf8::append(out.text, c);
    out.at.resize(out.text.size(), start);
    prev = c;
  }
  return out;
}

// The text in front of the squeezed characters from `index` on.
std::string_view before(std::string_view text, const Squeezed& sq, std::size_t index) {
  return text.substr(0, index < sq.at.size() ? sq.at[index] : text.size());
}

// Whether a stretch of a row is a prompt: one the session saw an agent type at, or one that looks
// like a prompt of any kind (a shell's, a REPL's, a question).
bool is_prompt_text(std::string_view text, const std::string& known_prompt) {
  std::string visible = apply_terminal_line_edits(text);
  if (!known_prompt.empty() && squeeze_echo_text(visible) == known_prompt) return true;
  return classify_prompt_line(visible).has_value();
}

// Whether what stands in front of a typed line's echo on its row was drawn by the shell, not printed
// by a program: nothing visible; a prompt drawn late (the shell printed it after the line was typed);
// or the terminal's own echo of the line's start followed by a prompt (the line editor took the
// terminal over while the line arrived, and drew its prompt and the whole line again). Anything else
// is output that merely ends like the typed line.
bool drawn_by_shell(std::string_view front, std::string_view line, const std::string& known_prompt) {
  Squeezed sq = squeeze_with_offsets(front);
  if (sq.text.empty()) return true;
  for (std::size_t k = 0; k < sq.text.size() && line.starts_with(std::string_view(sq.text).substr(0, k)); ++k) {
    if (is_prompt_text(front.substr(before(front, sq, k).size()), known_prompt)) return true;
  }
  return false;
}

// Whether a whole row (without its line feed) is the echo of `line`: it ends with the line's visible
// characters and the shell drew whatever stands in front of them.
bool row_echoes(std::string_view row, const std::string& line, const std::string& known_prompt) {
  Squeezed sq = squeeze_with_offsets(row);
  if (!sq.text.ends_with(line)) return false;
  return drawn_by_shell(before(row, sq, sq.text.size() - line.size()), line, known_prompt);
}

// Whether a row without a line feed yet may still grow into the echo of `line`: it ends with the
// line's start (at least `shown` characters of it, or all of it) behind the shell's drawing.
bool may_be_echo(std::string_view row, const std::string& line, const std::string& known_prompt,
                 std::size_t shown = 0) {
  Squeezed sq = squeeze_with_offsets(row);
  for (std::size_t k = std::min(sq.text.size(), line.size()) + 1; k-- > shown;) {
    if (!sq.text.ends_with(std::string_view(line).substr(0, k))) continue;
    if (drawn_by_shell(before(row, sq, sq.text.size() - k), line, known_prompt)) return true;
  }
  return false;
}

// Where the row holding `from` begins to be looked at: the latest prompt mark when it falls inside
// the row (what came before it there is the output of the command before, not shell drawing).
std::uint64_t row_start(const SessionOutputState& state, std::uint64_t from, std::uint64_t row_end) {
  if (state.prompt_mark && state.prompt_mark->offset > from && state.prompt_mark->offset < row_end) {
    return state.prompt_mark->offset;
  }
  return from;
}

// The shell's prompt mark came but nothing of its prompt is drawn yet: the shell has not taken the
// terminal back, so the terminal itself echoes what is typed now.
bool prompt_pending(const SessionOutputState& state) {
  if (!state.prompt_mark || state.prompt_mark->offset < state.transcript_base) return false;
  const std::size_t a = state.transcript_pos(state.prompt_mark->offset);
  return squeeze_echo_text(std::string_view(state.transcript).substr(a)).empty();
}

// The row after a prompt mark that is not finished yet is the shell's drawing (its prompt) followed by
// the start of a queued line, `shown` characters of it at least: the shell may be drawing that line
// again as it reads it.
bool redrawing_queued_line(const SessionOutputState& state, std::size_t shown) {
  if (!state.after_mark_from || *state.after_mark_from < state.transcript_base) return false;
  std::string_view row = std::string_view(state.transcript).substr(state.transcript_pos(*state.after_mark_from));
  if (row.find('\n') != std::string_view::npos) return false;
  for (const auto& q : state.queued_lines) {
    if (!q.empty() && may_be_echo(row, q, state.known_prompt, shown)) return true;
  }
  return false;
}

// The terminal's own echo of a line typed while the shell did not hold the terminal: found by the
// typed input's echo, with nothing drawn in front. The shell echoes the line again when it reads it.
bool terminal_echo_row(const SessionOutputState& state, std::uint64_t start, std::uint64_t end,
                       std::string_view row) {
  bool covered = false;
  for (auto it = state.echo_spans.rbegin(); it != state.echo_spans.rend() && !covered; ++it) {
    covered = it->start <= start && end <= it->end;
  }
  if (!covered) return false;
  std::string seg = squeeze_echo_text(row);
  return std::find(state.queued_lines.begin(), state.queued_lines.end(), seg) != state.queued_lines.end();
}

void merge_span(std::deque<TextSpan>& spans, TextSpan span) {
  if (span.end <= span.start) return;
  if (!spans.empty() && span.start <= spans.back().end && span.start >= spans.back().start) {
    spans.back().end = std::max(spans.back().end, span.end);
    return;
  }
  if (spans.size() >= kMaxEchoSpans) spans.pop_front();
  spans.push_back(span);
}

// A row from `start` to `end` (its line feed included, when it has one) that echoes `line`
// (row_echoes), as the log leaves it out: all but what the shell drew in front of the echo (a prompt
// drawn late, or again) and the row's line end behind it; the terminal's own echo of the line's start
// where the prompt was drawn behind it goes too.
void log_row_echo(SessionOutputState& state, std::uint64_t start, std::uint64_t end, std::string_view row,
                  const std::string& line) {
  Squeezed sq = squeeze_with_offsets(row);
  std::string_view front = before(row, sq, sq.text.size() - std::min(line.size(), sq.text.size()));
  Squeezed fq = squeeze_with_offsets(front);
  // The longest start of the line the terminal echoed in front of a prompt: a shorter one may leave
  // the rest of that echo looking like a prompt's start ("ne" + "root@vm:~# ").
  std::size_t echoed = 0;
  while (echoed + 1 < fq.text.size() && echoed < line.size() && fq.text[echoed] == line[echoed]) ++echoed;
  std::optional<std::size_t> drawn_at;
  for (std::size_t k = echoed + 1; k-- > 0;) {
    const std::size_t at = before(front, fq, k).size();
    // Blanks the line begins with are its echo's, not the prompt's.
    if (is_prompt_text(utf8::trim_end_space(front.substr(at)), state.known_prompt)) {
      drawn_at = at;
      break;
    }
  }
  if (!drawn_at) {
    merge_span(state.log_echo_spans, {start, end});
    return;
  }
  std::uint64_t echo_end = end;
  if (end == start + row.size() + 1) echo_end = start + row.size() - (row.ends_with('\r') ? 1 : 0);
  merge_span(state.log_echo_spans, {start, start + *drawn_at});
  merge_span(state.log_echo_spans, {start + front.size(), echo_end});
}

// Such a row is no output at all.
void add_row_echo(SessionOutputState& state, std::uint64_t start, std::uint64_t end, std::string_view row,
                  const std::string& line) {
  merge_span(state.echo_spans, {start, end});
  log_row_echo(state, start, end, row, line);
}

}  // namespace

std::string squeeze_echo_text(std::string_view text) { return squeeze_with_offsets(text).text; }

bool start_input_echo(SessionOutputState& state, std::string_view input, bool at_shell_prompt) {
  auto& echo = state.input_echo;
  echo = InputEcho{};
  if (input.empty() || !plain_typing(input)) return false;
  // The transcript holds a known secret's mask, never the secret: so does the echo looked for.
  echo.lines = typed_lines(mask_known_values(input, state.known_secrets), echo.last_has_enter);
  echo.from = state.transcript_end();
  // At a prompt whose mark came before anything of it was drawn, the shell has not taken the terminal
  // back yet: the terminal echoes the lines at once, and the shell reads them after its prompt, as it
  // reads lines typed while another program ran.
  const bool pending = at_shell_prompt && prompt_pending(state);
  if (at_shell_prompt && !pending) {
    state.queued_lines.clear();
    state.after_mark_from.reset();
    return false;
  }
  std::size_t entered = echo.last_has_enter ? echo.lines.size() : echo.lines.size() - 1;
  for (std::size_t i = 0; i < entered; ++i) {
    if (echo.lines[i].empty()) continue;
    if (state.queued_lines.size() >= kMaxQueuedLines) state.queued_lines.pop_front();
    state.queued_lines.push_back(echo.lines[i]);
  }
  if (pending && !state.queued_lines.empty()) {
    state.after_mark_from = state.prompt_mark->offset;
    state.after_mark_lines = 0;
    return true;
  }
  return false;
}

void watch_after_prompt_mark(SessionOutputState& state) {
  if (state.queued_lines.empty()) {
    state.after_mark_from.reset();
    return;
  }
  state.after_mark_from = state.transcript_end();
  state.after_mark_lines = 0;
}

bool queued_lines_settled(const SessionOutputState& state, std::chrono::milliseconds quiet) {
  if (state.queued_lines.empty()) return true;
  bool drawn = state.prompt_mark && state.transcript_end() > state.prompt_mark->offset;
  return drawn && SessionClock::now() - state.last_output >= quiet;
}

bool awaiting_input_echo(const SessionOutputState& state) {
  return !state.input_echo.lines.empty() || state.after_mark_from.has_value();
}

bool echo_on_screen(const SessionOutputState& state) {
  // A prompt alone proves nothing yet: it is the screen's text (an agent may wait for it).
  if (!state.input_echo.lines.empty() || redrawing_queued_line(state, 1)) return true;
  const auto& own = state.own_line;
  return own && (own->until_mark || (state.pending_run && !state.pending_run->begun));
}

void add_echo_span(SessionOutputState& state, TextSpan span) {
  merge_span(state.echo_spans, span);
  merge_span(state.log_echo_spans, span);
}

void add_typed_line_echo(SessionOutputState& state, std::uint64_t from, std::uint64_t end, const std::string& line) {
  merge_span(state.echo_spans, {from, end});
  if (line.empty() || from < state.transcript_base || end > state.transcript_end()) {
    merge_span(state.log_echo_spans, {from, end});
    return;
  }
  const std::string& t = state.transcript;
  while (from < end) {
    const std::size_t a = state.transcript_pos(from);
    const std::size_t lf = t.find('\n', a);
    const std::uint64_t row_end = lf == std::string::npos ? end : std::min(end, state.transcript_base + lf + 1);
    std::string_view row = std::string_view(t).substr(a, state.transcript_pos(row_end) - a);
    if (row.ends_with('\n')) row.remove_suffix(1);
    // The row that ends with the line's echo may begin with the shell's prompt; every other row is
    // echo (the terminal's own, before the shell took the line) or the session's bookkeeping.
    if (squeeze_echo_text(row).ends_with(line)) log_row_echo(state, from, row_end, row, line);
    else merge_span(state.log_echo_spans, {from, row_end});
    from = row_end;
  }
}

void note_typed_at_prompt(SessionOutputState& state) {
  if (!state.at_prompt() || !state.prompt_mark) return;
  merge_span(state.echo_spans, {state.prompt_mark->offset, state.transcript_end()});
  if (state.prompt_mark->offset < state.transcript_base) return;
  std::string_view prompt = std::string_view(state.transcript).substr(state.transcript_pos(state.prompt_mark->offset));
  if (auto lf = prompt.rfind('\n'); lf != std::string_view::npos) prompt.remove_prefix(lf + 1);
  std::string row = squeeze_echo_text(prompt);
  if (!row.empty()) state.known_prompt = std::move(row);
}

bool advance_input_echo(SessionOutputState& state) {
  bool ended_at_end = false;
  const std::string& t = state.transcript;
  auto& echo = state.input_echo;
  while (!echo.lines.empty()) {
    if (echo.from < state.transcript_base) {
      echo.lines.clear();
      break;
    }
    std::size_t lf = t.find('\n', state.transcript_pos(echo.from));
    const std::uint64_t row_end = lf == std::string::npos ? state.transcript_end() : state.transcript_base + lf;
    const std::uint64_t start = row_start(state, echo.from, row_end);
    const std::size_t a = state.transcript_pos(start);
    const std::string& line = echo.lines.front();
    if (lf == std::string::npos) {
      std::string_view row = std::string_view(t).substr(a);
      if (echo.lines.size() == 1 && !echo.last_has_enter) {
        if (!line.empty() && row_echoes(row, line, state.known_prompt)) {
          add_row_echo(state, start, state.transcript_end(), row, line);
          echo.from = state.transcript_end();
          echo.lines.clear();
          ended_at_end = true;
        } else if (!may_be_echo(row, line, state.known_prompt)) {
          echo.lines.clear();
        }
      } else if (t.size() - a > line.size() * 2 + kEchoSlack) {
        echo.lines.clear();
      }
      break;
    }
    const std::string_view row = std::string_view(t).substr(a, lf - a);
    if (!row_echoes(row, line, state.known_prompt)) {
      echo.lines.clear();
      break;
    }
    std::uint64_t end = state.transcript_base + lf + 1;
    add_row_echo(state, start, end, row, line);
    echo.from = end;
    echo.lines.erase(echo.lines.begin());
    ended_at_end = end == state.transcript_end();
  }

  while (state.after_mark_from) {
    if (*state.after_mark_from < state.transcript_base || state.after_mark_lines >= kLinesAfterMark ||
        state.queued_lines.empty()) {
      state.after_mark_from.reset();
      break;
    }
    std::size_t a = state.transcript_pos(*state.after_mark_from);
    std::size_t lf = t.find('\n', a);
    if (lf == std::string::npos) break;
    std::string_view row = std::string_view(t).substr(a, lf - a);
    std::uint64_t end = state.transcript_base + lf + 1;
    if (terminal_echo_row(state, *state.after_mark_from, end, row)) {
      state.after_mark_from = end;
      ++state.after_mark_lines;
      continue;
    }
    auto read = std::find_if(state.queued_lines.begin(), state.queued_lines.end(), [&](const std::string& q) {
      return !q.empty() && row_echoes(row, q, state.known_prompt);
    });
    if (read != state.queued_lines.end()) {
      // The shell took a line typed while another program ran, or typed before it drew its prompt: it
      // is busy with it now.
      state.input_since_mark = true;
      add_row_echo(state, *state.after_mark_from, end, row, *read);
      state.queued_lines.erase(state.queued_lines.begin(), read + 1);
      state.after_mark_from.reset();
      ended_at_end = end == state.transcript_end();
      break;
    }
    state.after_mark_from = end;
    ++state.after_mark_lines;
  }
  return ended_at_end;
}

std::uint64_t own_line_echo_end(const SessionOutputState& state, const OwnLine& own) {
  if (own.typed_at < state.transcript_base) return state.transcript_end();
  // Typed before the shell read its terminal, a line is echoed twice: by the terminal at once, and by
  // the shell's line editor after its prompt. The echo ends with the last line that ends like it.
  const std::string& t = state.transcript;
  std::size_t a = state.transcript_pos(own.typed_at);
  std::optional<std::uint64_t> first_line_end, echo_end;
  for (std::uint32_t lines = 0; lines < kOwnEchoLines; ++lines) {
    std::size_t lf = t.find('\n', a);
    if (lf == std::string::npos) break;
    std::uint64_t end = state.transcript_base + lf + 1;
    if (!first_line_end) first_line_end = end;
    if (!own.tail.empty() && squeeze_echo_text(std::string_view(t).substr(a, lf - a)).ends_with(own.tail)) {
      echo_end = end;
    }
    a = lf + 1;
  }
  std::uint64_t end = echo_end ? *echo_end : first_line_end.value_or(state.transcript_end());
  // What the line editor writes as it hands the terminal over (a carriage return) goes with the echo.
  std::string_view rest = std::string_view(t).substr(state.transcript_pos(end));
  if (rest.find_first_not_of(" \r\n") == std::string_view::npos) end = state.transcript_end();
  return end;
}

std::vector<TextSpan> echo_in_range(const SessionOutputState& state, std::uint64_t from, std::uint64_t to) {
  std::vector<TextSpan> out;
  auto add = [&](std::uint64_t start, std::uint64_t end) {
    start = std::max(start, from);
    end = std::min(end, to);
    if (start < end) out.push_back({start, end});
  };
  for (const auto& span : state.echo_spans) add(span.start, span.end);
  const std::uint64_t end = state.transcript_end();
  const auto& echo = state.input_echo;
  if (!echo.lines.empty() && echo.from >= state.transcript_base && echo.from < end) {
    const std::uint64_t start = row_start(state, echo.from, end);
    std::string_view row = std::string_view(state.transcript).substr(state.transcript_pos(start));
    if (may_be_echo(row, echo.lines.front(), state.known_prompt)) add(start, end);
  }
  if (redrawing_queued_line(state, 0)) add(*state.after_mark_from, end);
  if (const auto& own = state.own_line) {
    // A run's line is all echo until its begin marker; the session's other lines up to their line end
    // (what the shell answers to them is output).
    if (own->until_mark) add(own->typed_at, own_line_echo_end(state, *own));
    else if (state.pending_run && !state.pending_run->begun) add(own->typed_at, end);
  }
  std::sort(out.begin(), out.end(), [](const TextSpan& a, const TextSpan& b) { return a.start < b.start; });
  return out;
}

std::optional<std::uint64_t> undecided_echo_start(const SessionOutputState& state) {
  std::optional<std::uint64_t> at;
  auto take = [&](std::uint64_t offset) {
    if (!at || offset < *at) at = offset;
  };
  if (state.own_line) take(state.own_line->typed_at);
  if (!state.input_echo.lines.empty()) take(state.input_echo.from);
  if (state.after_mark_from && !state.queued_lines.empty()) take(*state.after_mark_from);
  return at;
}

std::uint64_t skip_input_echo(const SessionOutputState& state, std::uint64_t from) {
  const std::uint64_t end = state.transcript_end();
  for (;;) {
    bool moved = false;
    for (const auto& span : echo_in_range(state, from, end)) {
      if (span.start == from) {
        from = span.end;
        moved = true;
        break;
      }
    }
    if (!moved) return from;
  }
}

}  // namespace pelk

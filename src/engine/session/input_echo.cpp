#include "engine/session/input_echo.h"

#include <algorithm>
#include <optional>

#include "core/text/terminal_text.h"
#include "core/text/utf8.h"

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

// Whether text without a line feed yet may still grow into the echo of `line`.
bool may_be_echo(const std::string& seg, const std::string& line) {
  if (seg.empty() || line.starts_with(seg) || (!line.empty() && seg.ends_with(line))) return true;
  // A line editor may draw its prompt again before the line.
  std::string head = line.substr(0, std::min<std::size_t>(line.size(), 8));
  return head.size() >= 4 && seg.find(head) != std::string::npos;
}

}  // namespace

std::string squeeze_echo_text(std::string_view text) {
  std::string out;
  char32_t prev = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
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
    utf8::append(out, c);
    prev = c;
  }
  return out;
}

void start_input_echo(SessionOutputState& state, std::string_view input, bool at_shell_prompt) {
  auto& echo = state.input_echo;
  echo = InputEcho{};
  if (input.empty() || !plain_typing(input)) return;
  echo.lines = typed_lines(input, echo.last_has_enter);
  echo.from = state.transcript_end();
  if (at_shell_prompt) {
    state.queued_lines.clear();
    state.after_mark_from.reset();
    return;
  }
  std::size_t entered = echo.last_has_enter ? echo.lines.size() : echo.lines.size() - 1;
  for (std::size_t i = 0; i < entered; ++i) {
    if (echo.lines[i].empty()) continue;
    if (state.queued_lines.size() >= kMaxQueuedLines) state.queued_lines.pop_front();
    state.queued_lines.push_back(echo.lines[i]);
  }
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
  if (!state.input_echo.lines.empty()) return true;
  const auto& own = state.own_line;
  return own && (own->until_mark || (state.pending_run && !state.pending_run->begun));
}

void add_echo_span(SessionOutputState& state, TextSpan span) {
  if (span.end <= span.start) return;
  auto& spans = state.echo_spans;
  if (!spans.empty() && span.start <= spans.back().end && span.start >= spans.back().start) {
    spans.back().end = std::max(spans.back().end, span.end);
    return;
  }
  if (spans.size() >= kMaxEchoSpans) spans.pop_front();
  spans.push_back(span);
}

void note_typed_at_prompt(SessionOutputState& state) {
  if (state.at_prompt() && state.prompt_mark) add_echo_span(state, {state.prompt_mark->offset, state.transcript_end()});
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
    std::size_t a = state.transcript_pos(echo.from);
    std::size_t lf = t.find('\n', a);
    const std::string& line = echo.lines.front();
    if (lf == std::string::npos) {
      std::string seg = squeeze_echo_text(std::string_view(t).substr(a));
      if (echo.lines.size() == 1 && !echo.last_has_enter) {
        if (!line.empty() && seg.ends_with(line)) {
          add_echo_span(state, {echo.from, state.transcript_end()});
          echo.from = state.transcript_end();
          echo.lines.clear();
          ended_at_end = true;
        } else if (!may_be_echo(seg, line)) {
          echo.lines.clear();
        }
      } else if (t.size() - a > line.size() * 2 + kEchoSlack) {
        echo.lines.clear();
      }
      break;
    }
    std::string seg = squeeze_echo_text(std::string_view(t).substr(a, lf - a));
    bool echoed = line.empty() ? seg.empty() : seg.ends_with(line);
    if (!echoed) {
      echo.lines.clear();
      break;
    }
    std::uint64_t end = state.transcript_base + lf + 1;
    add_echo_span(state, {echo.from, end});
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
    std::string seg = squeeze_echo_text(std::string_view(t).substr(a, lf - a));
    std::uint64_t end = state.transcript_base + lf + 1;
    auto read = std::find_if(state.queued_lines.begin(), state.queued_lines.end(),
                             [&](const std::string& q) { return !q.empty() && seg.ends_with(q); });
    if (read != state.queued_lines.end()) {
      // The shell took a line typed while another program ran: it is busy with it now.
      state.input_since_mark = true;
      add_echo_span(state, {*state.after_mark_from, end});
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
  if (echo_end) return *echo_end;
  return first_line_end.value_or(state.transcript_end());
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
    std::string seg = squeeze_echo_text(std::string_view(state.transcript).substr(state.transcript_pos(echo.from)));
    if (may_be_echo(seg, echo.lines.front())) add(echo.from, end);
  }
  if (const auto& own = state.own_line) {
    // A run's line is all echo until its begin marker; the session's other lines up to their line end
    // (what the shell answers to them is output).
    if (own->until_mark) add(own->typed_at, own_line_echo_end(state, *own));
    else if (state.pending_run && !state.pending_run->begun) add(own->typed_at, end);
  }
  std::sort(out.begin(), out.end(), [](const TextSpan& a, const TextSpan& b) { return a.start < b.start; });
  return out;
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

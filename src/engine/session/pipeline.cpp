#include "engine/session/pipeline.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "engine/session/autofill.h"
#include "engine/session/input_echo.h"
#include "engine/session/marker.h"
#include "engine/session/own_line.h"
#include "engine/session/prompt.h"
#include "engine/session/readers.h"
#include "engine/session/transcript.h"

namespace pelk {
namespace {

constexpr std::size_t kMaxRedraws = 8;
constexpr std::size_t kMaxTuiSpans = 16;

void push_span(SessionOutputState& state, std::uint64_t end) {
  if (state.tui_spans.size() >= kMaxTuiSpans) state.tui_spans.pop_front();
  state.tui_spans.push_back(TuiSpan{state.tui_start, end});
}

bool has_cursor_up(std::string_view piece) {
  for (std::size_t pos = 0; (pos = piece.find("\x1b[", pos)) != std::string_view::npos; pos += 2) {
    if (pos + 2 < piece.size() && piece[pos + 2] == 'A') return true;
    if (pos + 3 < piece.size() && piece[pos + 2] >= '0' && piece[pos + 2] <= '9' &&
        (piece[pos + 3] == 'A' || piece[pos + 3] == 'F')) {
      return true;
    }
  }
  return false;
}

void handle_mark(SessionOutputState& state, std::optional<std::int64_t> status) {
  const std::uint64_t end = state.transcript_end();
  if (auto& ended = state.end_since_run) {
    // A line typed after the run ended has ended in turn; the mark the run's own line brings does not
    // count (its status is the end marker's).
    if (ended->run_mark_due) ended->run_mark_due = false;
    else if (state.input_since_mark && !state.run_unfinished()) ended->exit_code = status;
  }
  state.prompt_mark_seen = true;
  state.input_since_mark = false;
  state.prompt_mark = SessionOutputState::PromptMark{end, status};
  state.sudo_typed = false;
  state.modes_seen = false;
  state.unsent_line.reset();  // a new prompt: whatever was on the shell's line was taken or discarded
  if (state.interrupt_sent && state.run_unfinished()) {
    auto& run = *state.pending_run;
    if (!run.begun) {
      run.begun = true;
      run.begin = end;
    }
    run.ended = true;
    run.end = end;
    run.exit_code = status.value_or(130);
    state.note_run_end(run.exit_code, false);
    state.pending_notes.emplace_back("command interrupted; the shell prompt is back");
  }
  state.interrupt_sent = false;
  if (state.inline_tui && !state.emulator.alt_screen()) {
    state.inline_tui = false;
    if (state.tui_active) {
      state.tui_active = false;
      push_span(state, end);
      write_session_log_note(state, "tui-end");
    }
  }
  state.hook_pending = false;
  if (state.own_line) {
    // The mark answers a line of ours the shell read late: a run's line typed behind it is still to come.
    const bool run_behind = state.own_line->carried;
    own_line_at_mark(state);
    if (run_behind) state.input_since_mark = true;
    note_screen_change(state);
  }
  watch_after_prompt_mark(state);
}

void tui_transition(SessionOutputState& state) {
  const std::uint64_t end = state.transcript_end();
  if (state.emulator.alt_screen()) {
    if (!state.tui_active) {
      state.tui_active = true;
      state.tui_start = end;
      write_session_log_note(state, "tui-begin");
    }
    return;
  }
  if (state.inline_tui == state.tui_active) return;
  state.tui_active = state.inline_tui;
  if (state.tui_active) {
    state.tui_start = end;
    write_session_log_note(state, "tui-begin");
  } else {
    push_span(state, end);
    write_session_log_note(state, "tui-end");
  }
}

// Appends cleaned text and follows the echo of typed input through it.
void append_and_watch(SessionOutputState& state, std::string_view cleaned) {
  append_session_output(state, cleaned);
  if (advance_input_echo(state)) state.input_row = cursor_row_id(state.emulator);
}

// Feeds the screen, noting where a line break at a row's start took the cursor.
void feed_screen(SessionOutputState& state, std::string_view text) {
  std::size_t body = text.size();
  if (text.ends_with('\n')) body -= text.ends_with("\r\n") ? 2 : 1;
  state.emulator.feed(text.substr(0, body));
  const bool at_row_start = state.emulator.cursor_col() == 0;
  if (body == text.size()) {
    if (!text.empty()) state.blank_break_row.reset();
    return;
  }
  state.emulator.feed(text.substr(body));
  state.blank_break_row.reset();
  if (at_row_start) state.blank_break_row = cursor_row_id(state.emulator);
}

void process_text(SessionOutputState& state, std::string_view piece, bool first) {
  feed_screen(state, piece);
  note_screen_change(state);

  std::uint8_t kind = 0;
  if (piece.size() >= 3) {
    if (piece.find("\x1b[H") != std::string_view::npos ||
        (piece.size() > 3 && piece.find("\x1b[2J") != std::string_view::npos)) {
      kind = 1;
    } else if (has_cursor_up(piece) &&
               (piece.find("\x1b[2K") != std::string_view::npos || piece.find("\x1b[K") != std::string_view::npos)) {
      kind = 2;
    }
  }
  if (kind != 0) {
    if (state.redraws.size() >= kMaxRedraws) state.redraws.pop_front();
    state.redraws.push_back(RedrawEvent{SessionClock::now(), kind});
  }

  bool at_prompt;
  if (!state.prompt_mark_seen) {
    at_prompt = classify_prompt_line(session_current_line(state)) == PromptKind::Shell;
    if (at_prompt) state.modes_seen = false;
  } else {
    at_prompt = !state.input_since_mark;
  }
  if (at_prompt) {
    if (kind == 0 && state.inline_tui) state.inline_tui = false;
  } else if (kind != 0 && !state.inline_tui && !state.emulator.alt_screen()) {
    bool strong = state.emulator.app_cursor_keys() || state.emulator.bracketed_paste() || state.modes_seen ||
                  state.emulator.mouse_reporting();
    if (count_recent_redraws(state, true) >= 2 || (count_recent_redraws(state, false) >= 2 && strong)) {
      state.inline_tui = true;
      auto rows = state.emulator.scrollback_size();
      for (auto& [name, agent] : state.agent_reads) {
        agent.scrollback_mark = rows;
        agent.remembered_rows.clear();
      }
    }
  }

  std::string cleaned = filter_terminal_escapes(state.decoder, piece);
  if (first) {
    append_and_watch(state, cleaned);
    tui_transition(state);
  } else {
    tui_transition(state);
    append_and_watch(state, cleaned);
  }
}

// Marker lines reach the transcript only; while the echo of typed input is awaited, text goes line by
// line, so the screen's cursor is known where each echoed line ends.
void process_piece(SessionOutputState& state, std::string_view piece, bool first) {
  using Kind = ScreenSegment::Kind;
  bool after_break = false;
  for (const auto& segment : screen_segments(state, piece)) {
    if (segment.kind == Kind::Text || segment.kind == Kind::Head) {
      // A marker's head is wiped again if the marker completes: the row before it stays as it was.
      const auto blank_row = state.blank_break_row;
      std::string_view text = segment.text;
      while (!text.empty()) {
        std::size_t n = text.size();
        if (awaiting_input_echo(state)) {
          auto lf = text.find('\n');
          if (lf != std::string_view::npos) n = lf + 1;
        }
        process_text(state, text.substr(0, n), first);
        text.remove_prefix(n);
      }
      if (segment.kind == Kind::Head) state.blank_break_row = blank_row;
      after_break = false;
      continue;
    }
    // An end marker's own line break shows only where the command's output did not end its line.
    if (segment.kind == Kind::Break && state.emulator.cursor_col() != 0) state.emulator.feed(segment.text);
    if (segment.erase_head) state.emulator.feed("\r\x1b[K");
    // Its break came at the end of the last piece, after output that had ended its line: undo it.
    if (segment.kind == Kind::Marker && !segment.begin && !after_break && state.emulator.cursor_col() == 0 &&
        state.blank_break_row == cursor_row_id(state.emulator)) {
      state.emulator.feed("\x1b[A");
    }
    after_break = segment.kind == Kind::Break;
    append_and_watch(state, filter_terminal_escapes(state.decoder, segment.text));
    const auto& run = state.pending_run;
    if (segment.kind == Kind::Marker && segment.begin && run && run->begun && run->id == segment.id &&
        state.own_line && !state.own_line->until_mark) {
      finish_own_line(state);
    }
    note_screen_change(state);
  }
}

// The switches to (false) and from (true) the alternate screen.
constexpr std::array<std::pair<std::string_view, bool>, 6> kScreenSwitches{{{"\x1b[?1049h", false},
                                                                            {"\x1b[?1047h", false},
                                                                            {"\x1b[?47h", false},
                                                                            {"\x1b[?1049l", true},
                                                                            {"\x1b[?1047l", true},
                                                                            {"\x1b[?47l", true}}};

void handle_text(SessionOutputState& state, std::string_view text) {
  if (!state.at_prompt()) {
    static constexpr std::array<std::string_view, 8> kEnabling{"\x1b[?2004h", "\x1b[?1004h", "\x1b[?1000h",
                                                               "\x1b[?1002h", "\x1b[?1003h", "\x1b[?1006h",
                                                               "\x1b[>1u",    "\x1b[=1u"};
    for (auto seq : kEnabling) {
      if (text.find(seq) != std::string_view::npos) state.modes_seen = true;
    }
  }
  // Cut before every switch to or from the alternate screen, so what comes before a switch stays on
  // its side: the command's output printed before a full-screen program starts is output, the
  // program's last screen before it leaves is not.
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t next = text.size();
    bool next_exits = false;
    for (const auto& [seq, exits] : kScreenSwitches) {
      auto at = text.find(seq, from + 1);
      if (at != std::string_view::npos && at < next) {
        next = at;
        next_exits = exits;
      }
    }
    std::string_view piece = text.substr(from, next - from);
    bool enters = false;
    for (const auto& [seq, exits] : kScreenSwitches) enters = enters || (!exits && piece.starts_with(seq));
    process_piece(state, piece, next_exits && !enters);
    from = next;
  }
}

}  // namespace

std::size_t count_recent_redraws(const SessionOutputState& state, bool full_only) {
  auto now = SessionClock::now();
  std::size_t n = 0;
  for (const auto& r : state.redraws) {
    if (full_only && r.kind != 1) continue;
    if (r.at >= now || now - r.at < std::chrono::seconds(10)) ++n;
  }
  return n;
}

bool process_session_output(SessionOutputState& state, std::string_view bytes) {
  std::string text = decode_terminal_chunk(state.decoder, bytes);
  if (state.decoder.detected_label && !state.notes_given.contains("gbk")) {
    state.notes_given.insert("gbk");
    const auto& label = *state.decoder.detected_label;
    state.pending_notes.push_back(fmt::format(
        "some output was not UTF-8 and was decoded as {}; if the host uses {} throughout: `pelk host edit <host> "
        "--encoding {}`",
        label, label, label));
  }
  for (auto& piece : split_prompt_marks(state.splitter, text)) {
    if (piece.is_mark) handle_mark(state, piece.status);
    else handle_text(state, piece.text);
  }
  state.last_output = SessionClock::now();
  return answer_prompt(state);
}

}  // namespace pelk

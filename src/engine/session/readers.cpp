/*
 * Turns the stored transcript and the emulated screen into what an agent is shown. Transcript
 * reads work on absolute byte offsets: the agent's read position and the pending run choose a
 * window, full-screen stretches and echoes are cut out, and the rest is cleaned as text. The line
 * and run-screen readers take rows from the emulator and mask known secrets in them. The state
 * judgement combines the cursor's line, the prompt mark and the time since the last output.
 */
#include "engine/session/readers.h"

#include <utility>

#include <fmt/format.h>

#include "core/text/redact.h"
#include "core/text/screen_rows.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/session/autofill.h"
#include "engine/session/input_echo.h"
#include "engine/session/marker.h"
#include "engine/session/prompt.h"
#include "engine/session/transcript.h"

namespace pelk {
namespace {

// Splits at LF and drops one CR before it. A final newline adds no empty line: "a\r\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = lf + 1;
  }
  return lines;
}

std::chrono::nanoseconds since(SessionClock::time_point t) {
  auto now = SessionClock::now();
  return now > t ? now - t : std::chrono::nanoseconds(0);
}

}  // namespace

// `from` is a moving cursor: with [100, 200) and an echo at 120 to 140 it copies 100 to 120, jumps
// to 140, then copies the rest. This relies on the echoes coming in ascending order.
std::string text_without_echo(const SessionOutputState& state, std::uint64_t from, std::uint64_t to) {
  std::string out;
  for (const auto& echo : echo_in_range(state, from, to)) {
    if (echo.start > from) {
      auto a = state.transcript_pos(from);
      out.append(state.transcript, a, state.transcript_pos(echo.start) - a);
    }
    // An echo that ends its row behind output (a program's prompt, answered by typed text) leaves the
    // row's end: what follows starts a line of its own.
    const std::size_t echo_end = state.transcript_pos(echo.end);
    if (!out.empty() && out.back() != '\n' && echo_end > 0 && state.transcript[echo_end - 1] == '\n') out += "\r\n";
    from = std::max(from, echo.end);
  }
  if (from < to) {
    auto a = state.transcript_pos(from);
    out.append(state.transcript, a, state.transcript_pos(to) - a);
  }
  return out;
}

// An agent's first read starts at the latest typed input rather than at the session's beginning,
// and no earlier than the bytes still in memory.
AgentReadState& agent_read_record(SessionOutputState& state, const std::string& agent) {
  auto it = state.agent_reads.find(agent);
  if (it != state.agent_reads.end()) return it->second;
  AgentReadState fresh;
  fresh.read_offset = std::max(state.last_input, state.transcript_base);
  fresh.last_note = state.note_counter;
  return state.agent_reads.emplace(agent, std::move(fresh)).first->second;
}

AgentOutput read_agent_output(SessionOutputState& state, const std::string& agent) {
  flush_session_log(state, true, true);
  const std::uint64_t end = state.transcript_end();
  auto& rec = agent_read_record(state, agent);
  auto& run = state.pending_run;
  if (run && !run->begun) {
    // The begin marker has not come yet, so what is unread predates the command's output and is
    // skipped.
    rec.read_offset = end;
    return {};
  }
  std::uint64_t from = rec.read_offset;
  if (run && run->begun) from = std::max(from, run->begin);
  std::uint64_t limit = end;
  std::optional<std::int64_t> exit_code;
  bool consume = true;
  if (run && run->begun && run->ended) {
    limit = std::max(run->end, from);
    exit_code = run->exit_code;
    // Another agent may read a finished run without using it up. With the run at 500 to 900 and
    // the transcript's end at 950, the owner's position moves to 950 and the record goes, while
    // another's stops at 900 and the record stays for the owner.
    consume = run->owner == agent;
  } else if (state.at_prompt() && state.prompt_mark && state.prompt_mark->offset >= from &&
             state.prompt_mark->offset < end) {
    // The drawn prompt is not output. `consume` stays true here, so the position still moves past
    // the prompt to the transcript's end.
    limit = state.prompt_mark->offset;
  }
  if (limit > end) limit = end;

  std::string prefix;
  if (from < state.transcript_base) {
    prefix = fmt::format("[pelk: {} bytes of output dropped from memory; see `session log`]\n",
                         state.transcript_base - from);
  }
  std::vector<TuiSpan> spans(state.tui_spans.begin(), state.tui_spans.end());
  if (state.tui_active) spans.push_back(TuiSpan{state.tui_start, end});
  std::string collected;
  bool left_out = false;
  std::uint64_t cursor = from;
  for (const auto& span : spans) {
    if (span.end <= cursor || span.start >= limit) continue;
    if (span.start > cursor) collected += text_without_echo(state, cursor, span.start);
    left_out = true;
    cursor = std::max(cursor, span.end);
  }
  if (cursor < limit) collected += text_without_echo(state, cursor, limit);

  // Runs after the cuts: echoes and spans are given as transcript offsets, which would no longer
  // fit once the text is edited.
  std::string text = apply_terminal_line_edits(collected);
  if (text.find("__PELK_") != std::string::npos) {
    text = marker_line_pattern().replace_all(text, [](std::string_view, const RegexMatch&) { return std::string(); });
  }
  if (left_out && !state.tui_active) {
    state.pending_notes.emplace_back("full-screen program output left out (its screens were returned while it ran)");
  }
  rec.read_offset = consume ? end : limit;
  if (exit_code) {
    if (consume) state.pending_run.reset();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {exit_code, prefix + text, true};
  }
  return {std::nullopt, prefix + text, false};
}

std::string run_screen_text(const SessionOutputState& state) {
  auto lines = split_lines(render_screen_text(state.emulator));
  std::size_t first = 0;
  // On the main screen, the rows below the latest input (a run's command, a sent line) are its output.
  const auto& screen = state.emulator;
  if (state.input_row && !screen.alt_screen()) {
    // With the input at row 130 and 120 rows scrolled away, output starts at screen row 10. If the
    // input row has itself scrolled off, `first` stays 0.
    std::uint64_t pushed = screen.scrolled_rows();
    // Below the cursor it means the screen was cleared or redrawn since: then every row counts.
    if (*state.input_row > pushed && *state.input_row - pushed <= screen.cursor_row()) {
      first = static_cast<std::size_t>(std::min<std::uint64_t>(*state.input_row - pushed, lines.size()));
    }
  }
  std::string joined;
  bool any = false;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (lines[i].find("__PELK_") != std::string::npos || lines[i].find("__pelk_p") != std::string::npos) continue;
    if (any) joined += '\n';
    joined += lines[i];
    any = true;
  }
  return mask_known_values(compress_screen_rows(joined), state.known_secrets);
}

namespace {

// A screen row's text as a line of the session: known secrets masked, and the row counted from the
// session's first (the rows scrolled away included), so that rows read by either reader compare.
ScreenLine screen_line(const SessionOutputState& state, std::uint16_t row, std::string text) {
  const auto& screen = state.emulator;
  const std::uint64_t scrolled = screen.alt_screen() ? 0 : screen.scrolled_rows();
  return {mask_known_values(text, state.known_secrets), scrolled + row};
}

}  // namespace

ScreenLine session_prompt_line(const SessionOutputState& state) {
  return screen_line_before(state, state.emulator.cursor_row(), state.emulator.cursor_col());
}

ScreenLine screen_line_before(const SessionOutputState& state, std::uint16_t row, std::uint16_t col) {
  const auto& screen = state.emulator;
  // Kept untrimmed on the right, since classify_prompt_line tells some prompts by their trailing
  // space. The row above, used when this one is blank, is trimmed.
  std::string text = screen.row_text(row, 0, col);
  if (utf8::trim_space(text).empty() && row > 0) {
    // Lowered before the read, so the returned row number names the row the text came from.
    --row;
    text = std::string(utf8::trim_end_space(screen.row_text(row)));
  } else if (utf8::trim_space(text).empty()) {
    text.clear();
  }
  return screen_line(state, row, std::move(text));
}

ScreenLine cursor_line(const SessionOutputState& state) {
  const auto& screen = state.emulator;
  const std::uint16_t row = screen.cursor_row();
  std::string text(utf8::trim_end_space(screen.row_text(row, 0, screen.cursor_col())));
  if (utf8::trim_space(text).empty()) text.clear();
  return screen_line(state, row, std::move(text));
}

std::string session_current_line(const SessionOutputState& state) { return session_prompt_line(state).text; }

std::vector<std::string> scrollback_rows(const SessionOutputState& state, std::size_t n) {
  return state.emulator.scrollback_tail(n);
}

// Goes from proof to guesswork: an ended shell or lost channel, then the prompt mark, then the
// wording of the cursor's line. The line is filled in on each path, ended sessions included.
StateReading judge_session_state(const SessionOutputState& state, std::chrono::milliseconds quiet) {
  StateReading reading;
  const ScreenLine line = session_prompt_line(state);
  reading.current_line = line.text;
  if (state.shell_exited) {
    reading.state = state.exit_was_disconnect ? SessionState::Disconnected : SessionState::Exited;
    return reading;
  }
  if (state.channel_gone) {
    reading.state = SessionState::Disconnected;
    return reading;
  }
  auto idle = since(state.last_output);
  if (state.at_prompt() && !state.emulator.alt_screen()) {
    reading.prompt = PromptKind::Shell;
    // The mark already vouches for the prompt, so 150 ms of silence is enough however long `quiet`
    // is; a shorter `quiet` wins.
    auto need = std::min<std::chrono::nanoseconds>(quiet, std::chrono::milliseconds(150));
    reading.state = idle >= need ? SessionState::WaitingInput : SessionState::Running;
    return reading;
  }
  auto kind = classify_prompt_line(reading.current_line);
  // A prompt the session answered on its own waits for nothing: its program has the answer.
  if (kind && is_answered_prompt(state, line)) kind.reset();
  if (!kind) {
    // Both limits have to pass: with `quiet` at 5 s, an idle time of 3 s still reads as Running.
    reading.state = idle >= std::chrono::seconds(2) && idle >= quiet ? SessionState::Quiet : SessionState::Running;
    return reading;
  }
  // Once a session has shown prompt marks, a line that merely reads like a shell prompt is doubted
  // for the first second. With `quiet` at 300 ms, 500 ms idle gives Running and no prompt, 1.2 s
  // gives WaitingInput.
  bool counts = !(*kind == PromptKind::Shell && state.prompt_mark_seen && idle < std::chrono::seconds(1));
  if (idle < quiet) {
    reading.state = SessionState::Running;
    if (counts) reading.prompt = kind;
    return reading;
  }
  if (counts) {
    reading.state = SessionState::WaitingInput;
    reading.prompt = kind;
  } else {
    reading.state = idle >= std::chrono::seconds(2) ? SessionState::Quiet : SessionState::Running;
  }
  return reading;
}

}  // namespace pelk

// `session run`: types one command between a begin and an end marker that only the shell can print,
// so its output and exit code come back proven; refuses while the shell is not at a prompt.
#include <fmt/format.h>

#include "core/text/random_id.h"
#include "core/text/utf8.h"
#include "engine/session/input_echo.h"
#include "engine/session/marker.h"
#include "engine/session/observation.h"
#include "engine/session/own_line.h"
#include "engine/session/prompt.h"
#include "engine/session/readers.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"
#include "engine/session/transcript.h"

namespace pelk {
namespace {

// How long a run waits for the prompt to settle while typed-ahead lines may still reach the shell, and
// the quiet after the drawn prompt that says none did.
constexpr Millis kQueuedLinesWait{10000};
constexpr Millis kQueuedLinesQuiet{1000};

std::string joined_lines(std::string_view command, std::size_t max_chars) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= command.size()) {
    auto lf = command.find('\n', start);
    auto line = command.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!first) out += ' ';
    out.append(line);
    first = false;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::size_t pos = 0, chars = 0;
  while (pos < out.size() && chars < max_chars) {
    utf8::next(out, pos);
    ++chars;
  }
  out.resize(pos);
  return out;
}

std::string log_form(std::string_view command) {
  std::string out;
  for (char c : command) {
    if (c == '\r') continue;
    if (c == '\n') out += "\\n";
    else out += c;
  }
  std::size_t pos = 0, chars = 0;
  while (pos < out.size() && chars < 2000) {
    utf8::next(out, pos);
    ++chars;
  }
  out.resize(pos);
  return out;
}

}  // namespace

asio::awaitable<Result<Observation>> session_run(SessionHandle& session, std::string agent, std::string command,
                                                 Millis limit) {
  auto started = SessionClock::now();
  auto pending38 = acquire_session_turn(session, agent, command, limit);
  auto turn = co_await std::move(pending38);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  touch_session_activity(session);
  if (auto usable = session_closed_error(session); !usable) co_return std::unexpected(std::move(usable.error()));

  // A fresh session's prompt hook is in place before the first command: a command typed before the
  // hook reports would be judged by the prompt the hook line itself brings back.
  auto reporting = wait_for_hook_report(session, started + limit);
  co_await std::move(reporting);

  // A line entered just before gets a moment to reach its prompt.
  auto settle_deadline = SessionClock::now() + Millis(1500);
  for (;;) {
    auto seen = session.output_notify.generation();
    {
      auto lock = session.lock();
      const auto& s = *session.state;
      bool settling = s.prompt_mark_seen && s.input_since_mark && !s.run_unfinished() && !s.shell_exited &&
                      !s.channel_gone && !s.emulator.alt_screen() && !s.tui_active;
      if (!settling) break;
    }
    auto now = SessionClock::now();
    if (now >= settle_deadline) break;
    auto until = std::min(settle_deadline, now + Millis(100));
    co_await session.output_notify.wait(seen, until);
  }
  std::optional<std::uint64_t> quiet_from;
  {
    auto lock = session.lock();
    const auto& s = *session.state;
    if (s.prompt_mark_seen && s.input_since_mark && !s.emulator.alt_screen() && !s.tui_active &&
        classify_prompt_line(session_current_line(s)) == PromptKind::Shell) {
      quiet_from = s.transcript_end();
    }
  }
  if (quiet_from) {
    auto settling = wait_for_quiet(session, Millis(1050), Millis(2000), *quiet_from, false);
    co_await std::move(settling);
  }
  // Lines typed while another program held the terminal reach the shell once its prompt is back: the
  // prompt counts when it has been drawn and stayed quiet (the echo of such a line follows it).
  const auto queued_deadline = std::min(SessionClock::now() + kQueuedLinesWait, started + limit);
  for (;;) {
    auto seen = session.output_notify.generation();
    {
      auto lock = session.lock();
      const auto& s = *session.state;
      if (!s.at_prompt() || queued_lines_settled(s, kQueuedLinesQuiet) || s.shell_exited || s.channel_gone) break;
    }
    auto now = SessionClock::now();
    if (now >= queued_deadline) break;
    co_await session.output_notify.wait(seen, std::min(queued_deadline, now + Millis(100)));
  }

  auto elapsed = std::chrono::duration_cast<Millis>(SessionClock::now() - started);
  Millis remaining = limit - elapsed;
  if (remaining <= Millis(1000)) remaining = Millis(1000);
  std::string id = random_id(8);
  bool install_hook = false;
  std::string clear_line;  // Ctrl-U when text typed without Enter is on the shell's line
  std::string typed;
  {
    auto lock = session.lock();
    auto& s = *session.state;
    // The settle waits may have seen the session end: a lost connection is told as that.
    if (s.shell_exited || s.channel_gone) {
      if (auto ended = session_end_error(session, s)) co_return std::unexpected(std::move(*ended));
    }
    const bool earlier_unfinished = s.pending_run && !s.pending_run->ended;
    auto reading = judge_session_state(s, Millis(300));
    bool busy = s.emulator.alt_screen() || s.tui_active;
    // A prompt that typed-ahead lines may still reach is not the shell waiting for a command.
    const bool unsettled = s.at_prompt() && !queued_lines_settled(s, kQueuedLinesQuiet);
    if (unsettled) reading = StateReading{SessionState::Running, std::nullopt, reading.current_line};
    bool idle = s.at_prompt() && !unsettled;
    bool shell_like = reading.state == SessionState::WaitingInput && reading.prompt == PromptKind::Shell;
    if (!busy && idle) {
      install_hook = false;
    } else if (!busy && shell_like) {
      install_hook = true;
    } else {
      auto refusal = session_run_refusal(session, s, reading.state == SessionState::WaitingInput, reading.prompt,
                                         earlier_unfinished);
      if (refusal) co_return std::unexpected(Error{ErrorCode::Busy, refusal->first, refusal->second});
      install_hook = true;
    }
    // Text an agent typed without Enter is still on the shell's line: the marked line typed onto it
    // would run as part of it (and never print its begin marker). Plain text is cleared first.
    const auto unsent = s.unsent_line;
    if (unsent && !unsent->plain) {
      const auto& l = session.label();
      co_return std::unexpected(
          Error{ErrorCode::Busy, "text typed without Enter is still on the shell's command line",
                fmt::format("`session send {} --enter` runs it, `session send {} --keys ctrl-u` clears it", l, l)});
    }
    if (earlier_unfinished) {
      if (s.awaited_end_ids.size() >= kMaxAwaitedEndIds) s.awaited_end_ids.pop_front();
      s.awaited_end_ids.push_back(s.pending_run->id);
    } else if (s.pending_run) {
      // Told only here, where this run takes the record's place: a refused run skips nothing, and the
      // record it left would be told again by the run after it.
      s.pending_notes.push_back(fmt::format("previous command finished (exit {}); its unread output was skipped",
                                            s.pending_run->exit_code));
    }
    s.pending_run.reset();
    note_typed_at_prompt(s);
    // The shell is at its prompt: nothing typed earlier is still waiting for it.
    s.queued_lines.clear();
    s.after_mark_from.reset();
    s.input_echo = InputEcho{};
    s.sudo_typed = command.find("sudo") != std::string::npos;
    agent_read_record(s, agent).read_offset = s.transcript_end();
    s.last_input = s.transcript_end();
    s.pending_answer.reset();  // typed input takes the prompt: no automatic answer after it
    ++s.inputs_typed;
    s.input_since_mark = true;
    s.interrupt_sent = false;
    const std::string shown = mask_for_session_log(s, command);
    s.cmd = joined_lines(shown, 80);
    write_session_log_note(s, "run " + log_form(shown));
    s.pending_run = PendingRun{id, "__PELK_B_" + id, run_end_pattern(id), false, 0, false, 0, 0, agent};
    s.end_since_run = SessionOutputState::EndSinceRun{};
    typed = marked_command_line(command, id, install_hook);
    if (unsent) {
      clear_line = "\x15";
      s.pending_notes.emplace_back(
          "text typed without Enter was still on the command line: cleared it (ctrl-u) before the command");
      std::uint64_t row = unsent->row;
      std::uint16_t col = unsent->col;
      if (!unsent->placed) {
        // Typed before the prompt was drawn: the shell shows the text behind its prompt, the cursor at its end.
        const std::uint64_t cols = s.emulator.cols();
        const std::uint64_t at = cursor_row_id(s.emulator) * cols + s.emulator.cursor_col();
        const std::uint64_t start = at > unsent->chars ? at - unsent->chars : 0;
        row = start / cols;
        col = static_cast<std::uint16_t>(start % cols);
      }
      arm_own_line_at(s, row, col, command);
    } else {
      arm_own_line(s, typed, false, command);
    }
    s.unsent_line.reset();
  }
  set_session_last_command(session, command);
  std::string line = encode_session_text(session, clear_line + typed);
  auto pending39 = write_session_bytes(session, std::move(line));
  auto written = co_await std::move(pending39);
  if (!written) co_return std::unexpected(std::move(written.error()));
  bool never_started = false;
  auto pending40 = wait_for_command(session, agent, remaining, SessionClock::now(), &never_started);
  auto obs = co_await std::move(pending40);
  // The session ended before the shell took the line, so nothing ran: its shell was on its way out,
  // or its connection was lost (keepalive found a host that stopped answering), which is told as
  // the lost connection it is.
  if (never_started) {
    auto ended = session_closed_error(session);
    co_return std::unexpected(ended ? session_exited_error(session.id) : std::move(ended.error()));
  }
  co_return obs;
}

}  // namespace pelk

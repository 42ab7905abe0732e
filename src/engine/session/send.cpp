// `session send`: types text and keys, waits until the session has reacted, and judges completion
// from the prompt hook, the screen and the shell's exit status; the echo of a typed line is removed.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "engine/session/input_echo.h"
#include "engine/session/observation.h"
#include "engine/session/own_line.h"
#include "engine/session/readers.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"

namespace pelk {
namespace {

bool only_ctrl_c(const std::string& input) {
  if (input.empty()) return false;
  for (char c : input) {
    if (c != '\x03') return false;
  }
  return true;
}

std::string session_state_name(SessionState state) {
  return std::string(json_enum_names(std::type_identity<SessionState>{})[static_cast<std::size_t>(state)]);
}

std::string prompt_word(std::optional<PromptKind> kind) { return kind ? prompt_kind_name(*kind) : std::string("none"); }

// What a send leaves on the shell's line. Plain text typed at its idle prompt without Enter stays
// there (a run clears it before it types its own line); a line break, Ctrl-C, Ctrl-U or Ctrl-D
// submits or discards it; any other key leaves a line the session no longer knows.
void track_unsent_line(SessionOutputState& s, std::string input) {
  for (std::string_view bracket : {std::string_view("\x1b[200~"), std::string_view("\x1b[201~")}) {
    for (auto at = input.find(bracket); at != std::string::npos; at = input.find(bracket, at)) input.erase(at, bracket.size());
  }
  if (input.find_first_of(std::string_view("\r\n\x03\x15\x04", 5)) != std::string::npos) {
    s.unsent_line.reset();
    return;
  }
  bool plain = true, shows = false;  // only printable characters; any at all (keys hold some too)
  for (unsigned char c : input) {
    const bool printable = c >= 0x20 && c != 0x7F;
    plain = plain && printable;
    shows = shows || printable;
  }
  std::size_t chars = 0;
  for (unsigned char c : input) chars += (c & 0xC0) != 0x80;
  if (s.unsent_line) {
    s.unsent_line->plain = s.unsent_line->plain && plain;
    s.unsent_line->chars += chars;
    return;
  }
  if (!shows || !s.at_prompt() || s.emulator.alt_screen() || s.tui_active) return;
  // Before the shell drew its prompt the line is the terminal's, not yet the shell's: where it shows
  // up is known only once the shell has drawn it behind its prompt.
  const bool drawn = s.emulator.cursor_col() > 0;
  s.unsent_line = SessionOutputState::UnsentLine{cursor_row_id(s.emulator), s.emulator.cursor_col(), drawn, chars,
                                                 plain};
}

}  // namespace

asio::awaitable<Result<Observation>> session_send(SessionHandle& session, Millis wait, Millis timeout,
                                                  std::string agent, std::vector<std::string> pieces, WaitSpec spec,
                                                  std::optional<std::string> if_prompt, SentInput sent,
                                                  std::optional<AuditFields>& audited) {
  auto started = SessionClock::now();
  std::string input;
  for (const auto& p : pieces) input += p;
  const std::string input_text = utf8::to_valid_lossy(input);
  std::optional<TurnGuard> turn;
  if (!only_ctrl_c(input)) {
    // What is typed is told only once judged below: it may be a password.
    auto pending1 = acquire_session_turn(session, agent, "input", timeout);
    auto got = co_await std::move(pending1);
    if (!got) co_return std::unexpected(std::move(got.error()));
    turn = std::move(*got);
    // A fresh session's prompt hook reports before the first input (Ctrl-C may interrupt it): typed
    // earlier, the input would be read after the hook line, the rest of that line's echo taken for
    // its output and the prompt the hook brings back for its end.
    auto reporting = wait_for_hook_report(session, started + timeout);
    co_await std::move(reporting);
  }
  auto spent = std::chrono::duration_cast<Millis>(SessionClock::now() - started);
  Millis budget = timeout - spent;
  if (budget <= Millis(1000)) budget = Millis(1000);
  touch_session_activity(session);
  if (auto usable = session_closed_error(session); !usable) co_return std::unexpected(std::move(usable.error()));

  std::uint64_t start = 0;
  bool typed_before_prompt = false;  // the shell reads the lines once it has drawn its prompt
  std::string description;
  {
    auto lock = session.lock();
    auto& s = *session.state;
    // Judged on the prompt the input meets: once typed, a password prompt is gone.
    description = describe_session_input(s, sent.text, sent.paste, sent.keys, sent.enter);
    audited = audit_session_input(s, sent.text, sent.paste, sent.keys, sent.enter);
    if (if_prompt) {
      auto reading = judge_session_state(s, Millis(300));
      bool tui = s.emulator.alt_screen() || s.tui_active;
      bool pass;
      if (*if_prompt == "any") pass = reading.state == SessionState::WaitingInput;
      else if (*if_prompt == "screen") pass = tui;
      else pass = !tui && reading.prompt && prompt_kind_name(*reading.prompt) == *if_prompt;
      if (!pass) {
        co_return std::unexpected(Error{
            ErrorCode::Busy,
            fmt::format("not sent: expected prompt '{}' but state={} prompt={} tui={} line={}", *if_prompt,
                        session_state_name(reading.state), prompt_word(reading.prompt), tui ? "true" : "false",
                        debug_quoted(utf8::trim_end_space(reading.current_line))),
            fmt::format("inspect with `pelk session screen {}`, then decide what to send", session.label())});
      }
    }
    if (input_text.find("sudo") != std::string::npos) s.sudo_typed = true;
    else if (input_text.find_first_of("\r\n") != std::string::npos) s.sudo_typed = false;
    if (input.find('\x03') != std::string::npos && s.run_unfinished()) s.interrupt_sent = true;
    track_unsent_line(s, input);
    s.last_input = s.transcript_end();
    s.pending_answer.reset();  // typed input takes the prompt: no automatic answer after it
    ++s.inputs_typed;
    agent_read_record(s, agent);
    start = s.transcript_end();
    // A session line the shell has not read yet (a slow start) is read before this input, and its
    // prompt mark is not this input's end. One the shell answered, still waiting for its prompt, would
    // take the screen back to where it was typed, over whatever this input brings.
    const bool behind_own_line = own_line_unanswered(s);
    if (s.own_line && s.own_line->until_mark && !behind_own_line) s.own_line.reset();
    // A full-screen program draws what it is typed its own way; elsewhere the terminal echoes it.
    if (!s.emulator.alt_screen() && !s.tui_active) {
      note_typed_at_prompt(s);
      typed_before_prompt = start_input_echo(s, input, s.at_prompt());
      if (behind_own_line && !s.queued_lines.empty()) typed_before_prompt = true;
      s.input_row = cursor_row_id(s.emulator) + 1;
    } else {
      s.input_echo = InputEcho{};
    }
  }
  // Only what is really typed is noted.
  if (turn) describe_turn(session, description);
  set_session_last_command(session, description);
  log_session_input(session, description);

  bool first = true;
  auto executor = co_await asio::this_coro::executor;
  for (auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!first) {
      asio::steady_timer timer(executor, Millis(150));
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    first = false;
    auto pending2 = session_write(session, piece);
    auto written = co_await std::move(pending2);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  // Lines typed after the shell's prompt mark but before it drew its prompt wait for the shell to
  // read them: until it does, nothing they bring has begun, and a quiet spell says nothing.
  if (typed_before_prompt) {
    auto taking = wait_for_queued_lines(session, budget);
    co_await std::move(taking);
    spent = std::chrono::duration_cast<Millis>(SessionClock::now() - started);
    budget = std::max(timeout - spent, Millis(1000));
  }
  bool screen_mode = spec.until || spec.gone || spec.stable_ms;
  if (!screen_mode) {
    auto lock = session.lock();
    screen_mode = session.state->emulator.alt_screen() || session.state->tui_active;
  }
  bool met = true;
  if (screen_mode) {
    auto pending3 = wait_for_screen_condition(session, budget, spec, start, true);
    auto r = co_await std::move(pending3);
    if (!r) co_return std::unexpected(std::move(r.error()));
    met = *r;
  } else {
    auto pending4 = wait_for_quiet(session, wait, budget, start, true);
    co_await std::move(pending4);
  }

  auto lock = session.lock();
  auto& s = *session.state;
  auto out = read_agent_output(s, agent);
  auto obs = build_observation(session, s, agent, std::move(out.text), wait, out.exit_code, out.finished);
  if (!met) mark_wait_timed_out(session, obs, spec, budget);

  std::string typed = input_text;
  while (!typed.empty() && (typed.back() == '\r' || typed.back() == '\n')) typed.pop_back();
  if (!typed.empty() && typed.find_first_of("\r\n\x1b") == std::string::npos && obs.output.starts_with(typed)) {
    if (obs.output.size() == typed.size()) obs.output.clear();
    else if (obs.output[typed.size()] == '\n') obs.output.erase(0, typed.size() + 1);
  }

  bool has_enter = input.find_first_of("\r\n") != std::string::npos;
  bool tui = s.emulator.alt_screen() || s.tui_active;
  if (!s.prompt_mark_seen && input.find('\x03') != std::string::npos && !obs.completed && s.run_unfinished() &&
      obs.state == SessionState::WaitingInput && obs.prompt == PromptKind::Shell) {
    s.pending_run.reset();
    s.interrupt_sent = false;
    obs.exit_code = 130;
    obs.completed = true;
    obs.completion_verified = false;
    obs.state_basis = "prompt_heuristic";
    obs.events.emplace_back("command interrupted");
  } else if (!obs.exit_code && !obs.completed && s.at_prompt() && !s.pending_run && has_enter && !tui) {
    obs.exit_code = s.prompt_mark ? s.prompt_mark->status : std::nullopt;
    obs.completed = obs.completion_verified = obs.exit_code.has_value();
    obs.state_basis = "shell_marker";
    settle_completed_state(s, obs);
  }
  if (!obs.exit_code && s.shell_exited && s.exit_status) {
    obs.exit_code = *s.exit_status;
    obs.completed = obs.completion_verified = true;
    obs.state_basis = "ssh_exit_status";
  }
  co_return obs;
}

void note_nothing_sent(SessionHandle& session, const SentInput& sent) {
  std::string description;
  {
    auto lock = session.lock();
    description = describe_session_input(*session.state, sent.text, sent.paste, sent.keys, sent.enter);
  }
  set_session_last_command(session, description);
  log_session_input(session, description);
}

}  // namespace pelk

/*
 * Builds the answer one agent gets about a session, and the texts for refused runs, timed-out
 * waits and ended sessions. build_observation judges the state, lets a completed command settle
 * it, files pending notes, gathers output or the live screen, then truncates the text and picks a
 * hint. What an agent has been shown is remembered in its own read record inside the session
 * state, so one answer changes what the next one for the same agent contains. Code that works on a
 * SessionOutputState relies on the session lock being held, because the reader task changes the
 * same state.
 */
#include "engine/session/observation.h"

#include <fmt/format.h>

#include "core/text/duration.h"
#include "core/text/redact.h"
#include "core/text/truncate.h"
#include "core/text/utf8.h"
#include "engine/session/own_line.h"
#include "engine/session/readers.h"
#include "engine/session/transcript.h"

namespace pelk {
namespace {

// Length of the note history shared by the agents: the 65th note pushes out the first, and an
// agent that did not call in between no longer gets that one.
constexpr std::size_t kMaxNotes = 64;
constexpr std::size_t kMaxScrollbackOut = 2000;

// Strips the white space at the end of each line and folds the empty lines at the end into one
// line end: "a  \nb\n\n\n" becomes "a\nb\n". Text without a final line end does not gain one.
std::string plain_output(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto lf = text.find('\n', start);
    std::string_view piece = std::string_view(text).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    out.append(utf8::trim_end_space(piece));
    if (lf == std::string::npos) break;
    out += '\n';
    start = lf + 1;
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

std::string join(const std::vector<std::string>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '\n';
    out += rows[i];
  }
  return out;
}

// The early return covers a time at or after now: a negative count would turn into a huge number
// in the unsigned cast.
std::uint64_t secs_since(SessionClock::time_point t) {
  auto now = SessionClock::now();
  if (t >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = utf8::next(text, pos);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out.append(text.substr(start, pos - start));
    }
  }
  out += "\"";
  return out;
}

Error session_disconnect_error(const std::string& label, bool persistent) {
  if (persistent) {
    return Error{ErrorCode::Connect, fmt::format("session {} is detached (connection lost)", label),
                 fmt::format("its shell keeps running in tmux on the host; the next `pelk session` call on {} reattaches",
                             label)};
  }
  return Error{ErrorCode::Connect,
               fmt::format("session {} lost its connection; its remote shell and the programs it ran are gone", label),
               std::string("open a new session (`pelk session open HOST --persist` keeps the shell alive across "
                           "disconnects)")};
}

Error session_exited_error(const std::string& id) {
  return Error{ErrorCode::SessionClosed, fmt::format("session {} has exited", id),
               std::string("open a new one with `pelk session open <host>`")};
}

// exit_was_disconnect is set together with shell_exited, so testing shell_exited first would
// report a lost connection as a plain exit. A closed connection alone counts only while the shell
// has not exited: a shell that ended before its connection went stays SESSION_CLOSED.
std::optional<Error> session_end_error(const SessionHandle& session, const SessionOutputState& state) {
  if (state.channel_gone || state.exit_was_disconnect || (!state.shell_exited && session.connection_closed())) {
    return session_disconnect_error(session.label(), session.persistent());
  }
  if (state.shell_exited) return session_exited_error(session.id);
  return std::nullopt;
}

Result<void> session_closed_error(const SessionHandle& session) {
  auto lock = session.lock();
  if (auto ended = session_end_error(session, *session.state)) return std::unexpected(std::move(*ended));
  return {};
}

// The first test that matches decides the text. With prompt_mark_seen set each path ends in a
// refusal, so a caller has to recognise a shell that is back at its marked prompt before asking
// here. Without marks, none is returned for a likely shell prompt, or when no waiting prompt
// stands in the way, provided no run is unfinished.
std::optional<std::pair<std::string, std::string>> session_run_refusal(const SessionHandle& session,
                                                                       const SessionOutputState& state, bool waiting,
                                                                       std::optional<PromptKind> prompt,
                                                                       bool run_unfinished) {
  const auto& l = session.label();
  if (state.emulator.alt_screen() || state.inline_tui) {
    return std::pair{std::string("a full-screen program is running, not the shell"),
                     fmt::format("drive it with `session send {}`; quit it first (/exit, q, F10; or ctrl-c, repeated "
                                 "while it says 'press again')",
                                 l)};
  }
  if (waiting && prompt == PromptKind::Repl) {
    return std::pair{std::string("the session is at a REPL prompt, not the shell"),
                     fmt::format("send REPL lines with `session send {} 'LINE' --enter`; leave the REPL "
                                 "(exit()/quit/ctrl-d) before `session run`",
                                 l)};
  }
  if (waiting && prompt) {
    // Without the hook's reports a shell prompt is judged by its look; a line that only asks something
    // is one only while nothing was typed since: after input it is the prompt of what that input started.
    bool looks_like_shell =
        *prompt == PromptKind::Shell || (*prompt == PromptKind::Input && !state.input_since_mark);
    // The look is not enough while a run is unfinished, since a program of that run may show a
    // similar prompt, nor once a mark was seen, since from then on the marks tell when the shell
    // is back.
    bool allowed = looks_like_shell && !run_unfinished && !state.prompt_mark_seen;
    if (!allowed) {
      return std::pair{fmt::format("the session is waiting for input (prompt={})", prompt_kind_name(*prompt)),
                       fmt::format("answer with `session send {} 'TEXT' --enter`, or `session send {} --keys ctrl-c` "
                                   "to interrupt",
                                   l, l)};
    }
    return std::nullopt;
  }
  if (run_unfinished) {
    return std::pair{std::string("previous command has not finished"),
                     fmt::format("`session wait {}` waits for it (and returns its exit code), `session send {} --keys "
                                 "ctrl-c` interrupts",
                                 l, l)};
  }
  if (state.prompt_mark_seen) {
    return std::pair{std::string("a command started with `session send` is still running (the shell prompt is not back)"),
                     fmt::format("`session wait {}` waits for the prompt and returns the exit code; `session send {} "
                                 "--keys ctrl-c` interrupts",
                                 l, l)};
  }
  return std::nullopt;
}

// The text awaited goes before the text that should vanish, and `busy` is asked only when the wait
// named neither. Overwrites a hint already in `obs`, although build_observation has by then
// recorded that hint's kind as given.
void mark_wait_timed_out(const SessionHandle& session, Observation& obs, const WaitSpec& spec,
                         std::chrono::milliseconds limit) {
  obs.timed_out = true;
  std::string why;
  if (spec.until) why = fmt::format("{} did not appear", debug_quoted(*spec.until));
  else if (spec.gone) why = fmt::format("{} did not disappear", debug_quoted(*spec.gone));
  else if (obs.busy) why = "the program is still busy";
  else why = "the screen did not settle";
  obs.hint = fmt::format("{} within {} (exit 124). `session wait {}` keeps waiting", why, wait_limit_text(limit),
                         session.label());
}

// Replaces only Running and Quiet, the two states that rest on output activity. A password prompt
// or a lost connection found by the judge stays as it is.
void settle_completed_state(const SessionOutputState& state, Observation& obs) {
  if (!obs.completed || !state.at_prompt() || state.emulator.alt_screen() || state.tui_active) return;
  if (obs.state != SessionState::Running && obs.state != SessionState::Quiet) return;
  obs.state = SessionState::WaitingInput;
  obs.prompt = PromptKind::Shell;
}

// Uses up what it reports: pending notes are filed and the agent's marks move on, so a second call
// for the same agent right away brings no events and may bring only `screen_unchanged`. Judging
// comes first because the later steps refine that reading.
Observation build_observation(const SessionHandle& session, SessionOutputState& state, const std::string& agent,
                              std::string output, std::chrono::milliseconds quiet,
                              std::optional<std::int64_t> exit_code, bool completed) {
  Observation obs;
  auto reading = judge_session_state(state, quiet);
  obs.state = reading.state;
  obs.prompt = reading.prompt;
  obs.completed = completed;
  settle_completed_state(state, obs);
  // An emulator may still be in the alternate screen when the shell ends or the connection drops;
  // without this test such a session would be described as a running full-screen program.
  bool live = reading.state == SessionState::Running || reading.state == SessionState::WaitingInput ||
              reading.state == SessionState::Quiet;
  bool full_screen = live && (state.emulator.alt_screen() || state.inline_tui);

  // Numbering the notes lets each agent keep its own place in one shared history: with 70 notes
  // filed and last_note at 68, the agent gets 69 and 70. The strings are moved out, so the pending
  // list has to be cleared afterwards.
  for (auto& note : state.pending_notes) {
    ++state.note_counter;
    if (state.note_history.size() >= kMaxNotes) state.note_history.pop_front();
    state.note_history.emplace_back(state.note_counter, std::move(note));
  }
  state.pending_notes.clear();
  auto& rec = agent_read_record(state, agent);
  for (const auto& [number, text] : state.note_history) {
    if (number > rec.last_note) obs.events.push_back(text);
  }
  rec.last_note = state.note_counter;

  // A completed command is answered with its output even if a full-screen program is up. Dropping
  // last_screen makes the next full-screen answer carry the screen again instead of calling it
  // unchanged.
  if (completed || !full_screen) {
    rec.last_screen.reset();
    // Masked here too: a secret that began a block's end waits in the transcript for its rest.
    obs.output = plain_output(mask_known_values(output, state.known_secrets));
  } else {
    // What the command printed before the program took the screen is output too.
    obs.output = plain_output(output);
    // In the alternate screen no rows are counted, so n stays 0 and the screen alone is sent.
    std::size_t c = state.emulator.alt_screen() ? 0 : state.emulator.scrollback_size();
    std::size_t n = 0;
    // At kScrollbackRows the size is no longer trusted to show growth, so the new part is found by
    // content: the last rows this agent got are looked for from the bottom up. If 3 remembered
    // rows match at index 5 of 10, n is 10 - (5 + 3) = 2. Without a match n stays c, and the whole
    // scrollback counts as new.
    if (c >= kScrollbackRows && !rec.remembered_rows.empty()) {
      auto all = scrollback_rows(state, c);
      n = c;
      const auto& want = rec.remembered_rows;
      if (want.size() <= all.size()) {
        for (std::size_t i = all.size() - want.size() + 1; i-- > 0;) {
          if (std::equal(want.begin(), want.end(), all.begin() + static_cast<std::ptrdiff_t>(i))) {
            n = all.size() - (i + want.size());
            break;
          }
        }
      }
    } else {
      // With the mark at 40 and 55 rows now, 15 are new. A size below the mark gives 0 instead of
      // an unsigned wrap.
      n = c > rec.scrollback_mark ? c - rec.scrollback_mark : 0;
    }
    if (n > 0) {
      auto rows = scrollback_rows(state, std::min(n, kMaxScrollbackOut));
      // Remembered before masking, because the search above compares rows as scrollback_rows
      // returns them. Fewer than three new rows leave a shorter memory.
      rec.remembered_rows.assign(rows.size() > 3 ? rows.end() - 3 : rows.begin(), rows.end());
      std::string joined = mask_known_values(join(rows), state.known_secrets);
      if (!obs.output.empty() && !obs.output.ends_with('\n')) obs.output += '\n';
      // For n = 2300 the note says 300 lines were omitted and 2000 rows follow.
      if (n > kMaxScrollbackOut) obs.output += fmt::format("[{} earlier lines omitted]\n", n - kMaxScrollbackOut);
      obs.output += joined;
    }
    rec.scrollback_mark = c;
    std::string live_screen = run_screen_text(state);
    for (const auto& p : state.busy_patterns) {
      if (p.is_match(live_screen)) obs.busy = true;
    }
    obs.screen_unchanged = rec.last_screen && *rec.last_screen == live_screen;
    // An unchanged screen is neither sent nor logged again, which keeps frequent polling from
    // filling the answer and the log with copies.
    if (!obs.screen_unchanged) {
      write_session_log_note(state, "screen\n" + live_screen + "\n\xEE\x80\x8Fscreen-end");
      obs.screen = live_screen;
    }
    rec.last_screen = live_screen;
    auto now = SessionClock::now();
    // A screen that changed less than 400 ms ago is taken to be still drawing. The first
    // comparison handles a change stamped at or after `now`.
    if (obs.busy || state.last_screen_change >= now || now - state.last_screen_change < std::chrono::milliseconds(400)) {
      obs.state = SessionState::Running;
    }
    obs.prompt.reset();
  }

  // Comes after masking and after the scrolled-off rows were added, so the limit applies to the
  // whole text and a saved full copy holds the masked rows.
  auto cut = truncate_and_save_output(std::move(obs.output), session.output_limit, session.save_root,
                                      fmt::format("{}-{}", session.host, session.id));
  obs.output = std::move(cut.text);
  obs.truncated_output_path = cut.full_output_path;

  std::optional<std::pair<std::string, std::string>> hint;
  const auto& l = session.label();
  if (full_screen) {
    hint = {"tui", fmt::format("full-screen program: `output` = lines that scrolled off, then the live screen. Type "
                               "with `session send {} 'text' --enter`, keys with `--keys`; `--until REGEX` / `--stable "
                               "2s` wait for the result; quit the program before the next `session run`",
                               l)};
  } else if (obs.state == SessionState::WaitingInput && obs.prompt == PromptKind::Password) {
    hint = {"password",
            "password requested and nothing auto-filled it (sudo prompts are filled when a password is stored). Ask "
            "the user, or store it (`pelk secret set NAME`) and reopen with `--respond 'REGEX=>{secret:NAME}'`"};
  } else if (obs.state == SessionState::WaitingInput && obs.prompt == PromptKind::Pager) {
    hint = {"pager", "pager active: `--keys q` quits, `--keys space` pages"};
  } else if (obs.state == SessionState::Quiet && !obs.prompt && state.pending_run) {
    // Needs a pending run: a quiet session in which no run was started gets no such hint.
    hint = {"quiet", fmt::format("no new output for {}s and no recognizable prompt: still working, or waiting at an "
                                 "unusual prompt. `session read` polls, `--keys ctrl-c` interrupts",
                                 secs_since(state.last_output))};
  } else if (obs.state == SessionState::Disconnected) {
    // Both branches of session_disconnect_error fill in a hint, which is what makes this
    // dereference valid.
    hint = {"disconnected", *session_disconnect_error(l, session.persistent()).hint};
  }
  // A kind this agent has already received is dropped without a substitute, so `obs.hint` stays
  // empty.
  if (hint && !rec.hints_given.contains(hint->first)) {
    rec.hints_given.insert(hint->first);
    obs.hint = hint->second;
  }

  std::string current_line = reading.current_line;
  // The line the shell showed before an echo of ours it has not read yet.
  if (auto echo = unanswered_own_echo(state)) current_line = screen_line_before(state, echo->row, echo->col).text;
  obs.current_line = mask_known_values(utf8::trim_end_space(current_line), state.known_secrets);
  // Names the strongest evidence at hand: an exit status first, then the full-screen reading, the
  // hook's mark, the look of the prompt, and last mere output activity.
  if (completed && exit_code) obs.state_basis = "exit_status_or_shell_marker";
  else if (full_screen) obs.state_basis = obs.busy ? "tui_busy_indicator" : "screen_stability_heuristic";
  else if (state.at_prompt()) obs.state_basis = "shell_marker";
  else if (obs.prompt) obs.state_basis = "prompt_heuristic";
  else obs.state_basis = "output_activity";

  obs.session = l;
  obs.exit_code = exit_code;
  obs.completed = completed;
  // A command can be completed without a known exit code; it is then reported as completed but not
  // verified.
  obs.completion_verified = completed && exit_code.has_value();
  obs.unfinished = !completed && !state.shell_exited && state.run_unfinished();
  obs.alt_screen = full_screen;
  return obs;
}

}  // namespace pelk

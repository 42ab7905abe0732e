// The waits of the session calls: the turn that lets one call drive a session at a time, quiet
// output, a typed command's end (or its need for input), screen conditions, and `session read`.
// Every wait registers for the reader's wake-up before it looks, so no output between a look and
// the sleep is missed, and holds the session lock only for one look.
#include <fmt/format.h>

#include "core/text/duration.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/session/autofill.h"
#include "engine/session/input_echo.h"
#include "engine/session/marker.h"
#include "engine/session/observation.h"
#include "engine/session/prompt.h"
#include "engine/session/readers.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"

namespace pelk {
namespace {

using Clock = SessionClock;

// A time point still ahead counts as zero elapsed, so the comparisons below never see a negative
// duration.
std::chrono::nanoseconds since(Clock::time_point t) {
  auto now = Clock::now();
  return now > t ? now - t : std::chrono::nanoseconds(0);
}

Clock::time_point deadline_after(Millis d) {
  auto now = Clock::now();
  // Adding a huge limit to the present time could overflow the clock and put the deadline in the
  // past, so limits stop at 30 years.
  if (d > std::chrono::hours(24 * 365 * 30)) return now + std::chrono::hours(24 * 365 * 30);
  return now + d;
}

// Sleeps until the reader's next signal after `seen`, or for `d` (capped at the deadline).
asio::awaitable<void> nap(const SessionHandle& session, std::uint64_t seen, std::chrono::nanoseconds d,
                          Clock::time_point deadline) {
  auto until = Clock::now() + d;
  if (until > deadline) until = deadline;
  // Whether a signal or the time ended the sleep makes no difference: callers loop and judge the
  // state afresh.
  auto woke = co_await session.output_notify.wait(seen, until);
  (void)woke;
}

// Turns each run of white space into one blank, drops it at the start and end, and stops after
// `max_chars` characters, not bytes, so no character is cut in two: "  make \n all" becomes "make
// all". This keeps a many-line command on one line of the busy message.
std::string squeeze(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t pos = 0, chars = 0;
  bool gap = false;
  while (pos < text.size() && chars < max_chars) {
    std::size_t start = pos;
    char32_t c = utf8::next(text, pos);
    if (utf8::is_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      ++chars;
      gap = false;
      if (chars >= max_chars) break;
    }
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

void exit_status_rule(const SessionOutputState& state, Observation& obs) {
  // A code already reported for the command wins; the shell's own exit status only fills a gap.
  if (!obs.exit_code && state.shell_exited && state.exit_status) {
    obs.exit_code = *state.exit_status;
    obs.completed = true;
    obs.completion_verified = true;
    obs.state_basis = "ssh_exit_status";
  }
}

// Output after `start` as a pattern may match it: neither the echo of typed input nor a run's markers.
std::string new_output_since(const SessionOutputState& state, std::uint64_t start) {
  if (const auto& run = state.pending_run) {
    // Before the begin marker has come there is nothing the run printed, so nothing may match.
    // After it, text older than the run is cut off even when `start` lies further back.
    if (!run->begun) return {};
    start = std::max(start, run->begin);
  }
  std::string text = apply_terminal_line_edits(text_without_echo(state, start, state.transcript_end()));
  // The plain search spares the usual text, which has no marker, the cost of the regex.
  if (text.find("__PELK_") != std::string::npos) {
    text = marker_line_pattern().replace_all(text, [](std::string_view, const RegexMatch&) { return std::string(); });
  }
  return text;
}

std::string screen_command_output(const SessionOutputState& state) { return run_screen_text(state); }

// Waits for the shell prompt to come back after a line typed with `session send`.
asio::awaitable<Observation> prompt_return_wait(SessionHandle& session, Millis timeout, const std::string& agent) {
  auto started = Clock::now();
  auto deadline = deadline_after(timeout);
  for (;;) {
    auto seen = session.output_notify.generation();
    {
      auto lock = session.lock();
      auto& state = *session.state;
      // The wait also ends when the shell or channel is gone or a full-screen program has taken
      // over, since the outer prompt may then not come back. The other tests depend on elapsed
      // time, which sends no signal, hence the 250 ms naps.
      bool idle_at_prompt = state.at_prompt();
      auto reading = judge_session_state(state, Millis(400));
      // Another prompt, such as a password question or a nested shell, counts after 300 ms. The
      // vague Input kind must also have been silent for 2.5 s, so a program that prints a partial
      // line and pauses for a second is not taken to be asking.
      bool evidence = since(started) >= Millis(300) && reading.state == SessionState::WaitingInput && reading.prompt &&
                      (*reading.prompt != PromptKind::Input || since(state.last_output) >= Millis(2500));
      bool timed_out = Clock::now() >= deadline;
      if (evidence || timed_out || idle_at_prompt || state.shell_exited || state.channel_gone ||
          state.emulator.alt_screen() || state.tui_active) {
        auto out = read_agent_output(state, agent);
        auto obs = build_observation(session, state, agent, std::move(out.text), Millis(150), out.exit_code,
                                     out.finished);
        if (idle_at_prompt) {
          // Not the mark's status alone: the mark after a run's end reports the marker line's.
          obs.exit_code = state.status_at_prompt();
          // Being back at the prompt proves completion only if a status is known with it. This
          // branch comes before the timeout one, so a command that ends right at the deadline is
          // reported as finished.
          obs.completed = obs.completion_verified = obs.exit_code.has_value();
          obs.state_basis = "shell_marker";
          settle_completed_state(state, obs);
        } else if (timed_out) {
          obs.timed_out = true;
          obs.hint = fmt::format("the command did not finish within {} (exit 124). `session wait {}` keeps waiting",
                                 wait_limit_text(timeout), session.label());
        }
        exit_status_rule(state, obs);
        co_return obs;
      }
    }
    auto pending29 = nap(session, seen, Millis(250), deadline);
    co_await std::move(pending29);
  }
}

}  // namespace

// Waits for the session's turn until `limit` and returns a guard that holds it; a caller keeps the
// guard for as long as it drives the session. On failure the Busy error names the recorded holder,
// so each winner records itself here.
asio::awaitable<Result<TurnGuard>> acquire_session_turn(SessionHandle& session, std::string agent,
                                                        std::string description, Millis limit) {
  auto deadline = deadline_after(limit);
  auto got = co_await session.turn.lock(deadline);
  if (got) {
    std::lock_guard guard(session.small_mutex);
    session.turn_holder = TurnHolder{agent, squeeze(description, 60), Clock::now()};
    co_return TurnGuard{std::move(got.permit)};
  }
  // Used when no holder is recorded, as may happen between another call getting the turn and
  // writing its name.
  TurnHolder holder{"another agent", "a command", Clock::now()};
  {
    std::lock_guard guard(session.small_mutex);
    if (session.turn_holder) holder = *session.turn_holder;
  }
  std::string who = holder.agent == agent ? std::string("an earlier call of yours")
                                          : fmt::format("agent '{}'", holder.agent);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since(holder.since)).count();
  co_return std::unexpected(
      Error{ErrorCode::Busy,
            fmt::format("session {} is busy: {} is running `{}` (for {}s)", session.label(), who, holder.what, secs),
            fmt::format("`pelk session read {}` shows its output without waiting; retry later, or open your own session",
                        session.label())});
}

// Changes the text alone and keeps the agent and start time, so the seconds in a busy message
// still count from when the turn was taken. Call it while holding the turn, or it relabels someone
// else's.
void describe_turn(SessionHandle& session, std::string_view description) {
  std::lock_guard guard(session.small_mutex);
  if (session.turn_holder) session.turn_holder->what = squeeze(description, 60);
}

// Returns nothing, so a caller that must know whether the lines were taken or the time ran out has
// to look at the state again.
asio::awaitable<void> wait_for_queued_lines(const SessionHandle& session, Millis max_wait) {
  auto deadline = deadline_after(max_wait);
  for (;;) {
    auto seen = session.output_notify.generation();
    {
      auto lock = session.lock();
      const auto& state = *session.state;
      if (state.shell_exited || state.channel_gone || state.queued_lines.empty()) co_return;
      // Behind a line of the session's own, the lines are watched for from its prompt mark on.
      const bool behind_own_line = state.own_line && state.own_line->until_mark;
      // With neither a mark to watch from nor a line of the session's own in front, waiting would
      // only use up the time limit.
      if (!state.after_mark_from && !behind_own_line) co_return;
    }
    if (Clock::now() >= deadline) co_return;
    auto pending = nap(session, seen, Millis(250), deadline);
    co_await std::move(pending);
  }
}

// `start` is a transcript offset, and output beyond it is what counts as new. With new output the
// wait ends after `quiet` of silence, or sooner at a prompt. Without any, `require_new_output`
// keeps it waiting until the limit; otherwise silence from before the call counts too, so with
// `quiet` at 500 ms and the last output 2 s old it returns at once.
asio::awaitable<void> wait_for_quiet(const SessionHandle& session, Millis quiet, Millis max_wait, std::uint64_t start,
                                     bool require_new_output) {
  auto deadline = deadline_after(max_wait);
  for (;;) {
    auto seen = session.output_notify.generation();
    std::chrono::nanoseconds sleep;
    {
      auto lock = session.lock();
      const auto& state = *session.state;
      if (state.shell_exited || state.channel_gone) co_return;
      auto silence = since(state.last_output);
      if (state.transcript_end() > start) {
        if (silence >= quiet) co_return;
        // A short silence is enough when the screen already explains it: the shell's own prompt,
        // or a password or confirm question. A question that was already answered is passed over,
        // or its text, still on the line, would end the wait too early.
        if (silence >= Millis(150)) {
          if (state.at_prompt()) co_return;
          const ScreenLine line = session_prompt_line(state);
          auto kind = is_answered_prompt(state, line) ? std::nullopt : classify_prompt_line(line.text);
          if (kind == PromptKind::Password || kind == PromptKind::Confirm) co_return;
        }
        sleep = std::max<std::chrono::nanoseconds>(quiet - silence, Millis(20));
        // A prompt that came with the last output ends the wait 150 ms later, when no more output comes
        // to wake this one: look again then, not only after the whole quiet time.
        if (silence < Millis(150)) {
          // With `quiet` at 1000 ms and 30 ms of silence, the sleep is 120 ms and not 970. The 20
          // ms floor keeps the loop from spinning as the difference nears zero.
          sleep = std::min(sleep, std::max<std::chrono::nanoseconds>(Millis(150) - silence, Millis(20)));
        }
      } else if (require_new_output) {
        sleep = quiet;
      } else {
        if (silence >= quiet) co_return;
        sleep = std::max<std::chrono::nanoseconds>(quiet - silence, Millis(20));
      }
    }
    // Checked after the look, so even a zero limit gets one look at the state.
    if (Clock::now() >= deadline) co_return;
    auto pending30 = nap(session, seen, sleep, deadline);
    co_await std::move(pending30);
  }
}

// Returns when the run has ended, needs input, lost its shell or channel, or ran out of time.
// `sent_at` is when the line was typed; `never_started` may be null and is written just before
// returning.
asio::awaitable<Observation> wait_for_command(const SessionHandle& session, std::string agent, Millis timeout,
                                              Clock::time_point sent_at, bool* never_started) {
  auto deadline = deadline_after(timeout);
  // Grants the prompt one grace period after the end marker. The second pass accepts the end even
  // if no prompt was drawn, so a shell with an empty prompt cannot hold the wait.
  bool settled = false;
  for (;;) {
    auto seen = session.output_notify.generation();
    std::optional<std::uint64_t> settle_from;
    {
      auto lock = session.lock();
      auto& state = *session.state;
      bool done = false;
      if (state.pending_run && state.pending_run->ended) {
        // The hook's mark comes just before the prompt itself: the answer waits for the prompt drawn.
        bool prompt_drawn = state.at_prompt() && state.emulator.cursor_col() > 0;
        if (settled || state.shell_exited || prompt_drawn) {
          done = true;
        } else {
          settled = true;
          // Noted under the lock, so whatever arrives during the grace period counts as new. The
          // quiet wait itself runs further down, after the lock is released, because it takes the
          // same lock.
          settle_from = state.transcript_end();
        }
      }
      if (!settle_from) {
        bool timed_out = Clock::now() >= deadline;
        bool input_needed = false;
        bool nested = false;
        if (!done && !timed_out && state.pending_run && state.pending_run->begun && since(sent_at) >= Millis(300)) {
          auto reading = judge_session_state(state, Millis(400));
          bool tui = state.emulator.alt_screen() || state.tui_active;
          // A shell prompt while the run is still open means the command itself started a shell;
          // the outer shell's return would have ended the run.
          nested = reading.state == SessionState::WaitingInput && reading.prompt == PromptKind::Shell && !tui;
          bool decided = false;
          // A full-screen program prints no prompt line to classify, so a screen unchanged for 800
          // ms without a busy pattern is read as waiting for input. If a busy pattern matches, the
          // prompt test below still has its say.
          if (tui && since(state.last_screen_change) >= Millis(800)) {
            auto screen = screen_command_output(state);
            bool busy = false;
            for (const auto& p : state.busy_patterns) busy = busy || p.is_match(screen);
            if (!busy) {
              input_needed = true;
              decided = true;
            }
          }
          if (!decided && reading.state == SessionState::WaitingInput && reading.prompt) {
            input_needed = *reading.prompt != PromptKind::Input || since(state.last_output) >= Millis(2500);
          }
        }
        if (done || state.shell_exited || input_needed || !state.pending_run || state.channel_gone || timed_out) {
          auto out = read_agent_output(state, agent);
          auto exit_code = out.exit_code;
          // A shell that went before it began the run's line (it was leaving already) never ran it: its
          // exit status belongs to whatever ended it, not to this command.
          bool unstarted = false;
          if (!out.finished && state.shell_exited) {
            unstarted = state.pending_run && !state.pending_run->begun;
            // A command that ends the shell never prints its end marker, so the shell's status
            // stands in: after `exit 3` the answer is 3.
            if (state.exit_status && !unstarted) exit_code = *state.exit_status;
            // No end marker can come from a shell that is gone; a run left here would look open to
            // later waits.
            state.pending_run.reset();
          }
          if (never_started) *never_started = unstarted;
          if (nested) {
            state.pending_notes.emplace_back(
                "the command started a shell (sudo -i, su, ssh, docker exec...) that is now at its prompt: `session "
                "run` runs inside it, `exit` returns to the outer shell");
          }
          auto obs = build_observation(session, state, agent, std::move(out.text),
                                       out.finished ? Millis(150) : Millis(300), exit_code, out.finished);
          // An end seen in the same look as the deadline counts as finished, not as timed out.
          if (timed_out && !out.finished) obs.timed_out = true;
          if (!out.finished && !obs.hint) {
            const auto& l = session.label();
            // The order matters: an unstarted run also has `shell_exited` set, and a timeout may
            // coincide with a lost shell or channel, so the cause that explains more is tested
            // first.
            if (unstarted) obs.hint = "the session ended before the command started";
            else if (state.shell_exited) obs.hint = "session ended while the command was running";
            else if (state.channel_gone) obs.hint = session_disconnect_error(l, session.persistent()).hint;
            else if (timed_out)
              obs.hint = fmt::format("not finished after {} (exit 124 = still running). `session wait {}` keeps "
                                     "waiting and reports the exit code; `session send {} --keys ctrl-c` interrupts",
                                     wait_limit_text(timeout), l, l);
            else if (nested) obs.hint = fmt::format("inside the nested shell now: `session run {} -- CMD`", l);
            else
              obs.hint = fmt::format("waiting for input: answer with `session send {} ...`; `session wait` then "
                                     "reports the exit code",
                                     l);
          }
          co_return obs;
        }
      }
    }
    if (settle_from) {
      // Capped at 800 ms, so background output that keeps coming cannot delay the answer for long.
      auto pending31 = wait_for_quiet(session, Millis(150), Millis(800), *settle_from, false);
      co_await std::move(pending31);
      continue;
    }
    auto pending32 = nap(session, seen, Millis(250), deadline);
    co_await std::move(pending32);
  }
}

// Checks one condition, in the order `until`, `gone`, stable screen. True means it was met or the
// session ended, false that the time ran out, and an error that a pattern does not compile, which
// is found before any waiting.
asio::awaitable<Result<bool>> wait_for_screen_condition(const SessionHandle& session, Millis max_wait, WaitSpec spec,
                                                        std::uint64_t start, bool check_initial) {
  std::optional<Regex> until, gone;
  if (spec.until) {
    auto r = Regex::compile(*spec.until);
    if (!r) co_return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", r.error().message));
    until = std::move(*r);
  }
  if (spec.gone) {
    auto r = Regex::compile(*spec.gone);
    if (!r) co_return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", r.error().message));
    gone = std::move(*r);
  }
  // Also the rule when the spec names no condition at all, as for a full-screen program: the
  // screen must stand still for 1.5 s.
  Millis stable(spec.stable_ms ? static_cast<Millis::rep>(*spec.stable_ms) : 1500);
  auto started = Clock::now();
  auto deadline = deadline_after(max_wait);
  bool until_at_start = false;
  if (until && check_initial) {
    auto lock = session.lock();
    // Remembers that the text was on screen already; such a match then counts only after a later
    // screen change, so an old result does not answer a new question.
    until_at_start = until->is_match(screen_command_output(*session.state));
  }
  for (;;) {
    auto seen = session.output_notify.generation();
    {
      auto lock = session.lock();
      const auto& state = *session.state;
      if (state.shell_exited || state.channel_gone) co_return true;
      auto text = screen_command_output(state);
      if (until) {
        // The screen counts once the echo of what was just typed is through.
        if (until->is_match(text) && !echo_on_screen(state) &&
            (!until_at_start || state.last_screen_change > started)) {
          co_return true;
        }
        // Catches a match that scrolled away or was overwritten between two looks at the screen.
        if (until->is_match(new_output_since(state, start))) co_return true;
      } else if (gone) {
        // The 300 ms of stillness keep a program that clears and redraws from looking finished
        // while its text is briefly missing. A text that was never there meets the condition too.
        if (!gone->is_match(text) && since(state.last_screen_change) >= Millis(300)) co_return true;
      } else {
        // Counted from the later of the last change and the start of this wait: a screen still for
        // ten seconds already must stay so for the full `stable` time from now.
        auto unchanged = since(std::max(state.last_screen_change, started));
        if (unchanged >= stable) {
          bool busy = false;
          for (const auto& p : state.busy_patterns) busy = busy || p.is_match(text);
          if (!busy) co_return true;
        }
      }
    }
    if (Clock::now() >= deadline) co_return false;
    // Shorter naps than in the other waits, since stillness sends no signal and is noticed only on
    // the next look.
    auto pending33 = nap(session, seen, Millis(100), deadline);
    co_await std::move(pending33);
  }
}

// Picks the wait that fits the session, then reads the agent's output and reports it. `wait` is
// the silence that counts as quiet, `timeout` the limit for the whole wait. A run's end or a
// prompt's return is waited for only when the spec asks for `run_end`, names no screen condition
// and no full-screen program is up.
asio::awaitable<Result<Observation>> session_wait_completion(SessionHandle& session, Millis wait, Millis timeout,
                                                             std::string agent, WaitSpec spec,
                                                             bool quiet_needs_new_output) {
  touch_session_activity(session);
  bool tui;
  bool run_open;
  bool typed_line_running;
  {
    auto lock = session.lock();
    const auto& state = *session.state;
    tui = state.emulator.alt_screen() || state.tui_active;
    run_open = state.run_unfinished() && !state.shell_exited;
    // Without a prompt mark seen earlier there is no sign that the shell reports its prompts, so a
    // typed line cannot be followed to its end this way.
    typed_line_running = state.prompt_mark_seen && state.input_since_mark && !tui && !state.shell_exited &&
                         !state.channel_gone;
  }
  bool condition = spec.until || spec.gone || spec.stable_ms;
  if (spec.run_end && !condition && !tui) {
    if (run_open) {
      auto pending34 = wait_for_command(session, agent, timeout, Clock::now());
      auto obs = co_await std::move(pending34);
      co_return obs;
    }
    if (typed_line_running) {
      auto pending35 = prompt_return_wait(session, timeout, agent);
      auto obs = co_await std::move(pending35);
      co_return obs;
    }
  }
  std::uint64_t start;
  {
    auto lock = session.lock();
    // Output the agent has not read yet lies beyond this offset and counts as new, so text that
    // came before this call can satisfy the wait.
    start = agent_read_record(*session.state, agent).read_offset;
  }
  bool met = true;
  if (condition || tui) {
    auto pending36 = wait_for_screen_condition(session, timeout, spec, start, false);
    auto r = co_await std::move(pending36);
    if (!r) co_return std::unexpected(std::move(r.error()));
    met = *r;
  } else {
    // When asked for a run's end with nothing running, the command may be over already, so
    // demanding new output would only wait out the limit.
    auto pending37 = wait_for_quiet(session, wait, timeout, start, quiet_needs_new_output && !spec.run_end);
    co_await std::move(pending37);
  }
  auto lock = session.lock();
  auto& state = *session.state;
  auto out = read_agent_output(state, agent);
  // A wait for a command's end that finds the shell back at its prompt reports how the command
  // that ended last since the latest run began ended, also when a send already saw that end: the
  // run's hint promises the exit code to the wait after the answering send.
  if (spec.run_end && !condition && !tui && !out.exit_code && state.at_prompt() && state.end_since_run &&
      state.end_since_run->exit_code && !state.emulator.alt_screen() && !state.tui_active) {
    out.exit_code = state.end_since_run->exit_code;
    out.finished = true;
  }
  auto obs = build_observation(session, state, agent, std::move(out.text), wait, out.exit_code, out.finished);
  // `met` turns false only for a screen condition; a quiet wait that reaches its limit returns
  // what there is without being marked.
  if (!met) mark_wait_timed_out(session, obs, spec, timeout);
  exit_status_rule(state, obs);
  co_return obs;
}

}  // namespace pelk

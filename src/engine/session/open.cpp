// Opening a session: the login-shell probe, the PTY shell (or the POSIX shell that replaces a
// login shell that is not one), the session's state, its reader task and the prompt hook.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/async/sleep.h"
#include "core/text/random_id.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "engine/credentials.h"
#include "engine/session/autofill.h"
#include "engine/session/marker.h"
#include "engine/session/observation.h"
#include "engine/session/own_line.h"
#include "engine/session/pipeline.h"
#include "engine/session/prompt.h"
#include "engine/session/readers.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"
#include "engine/session/tmux.h"
#include "engine/session/tmux_gate.h"
#include "engine/session/transcript.h"
#include "engine/ssh/pool_channel.h"
#include "engine/ssh/ssh_prefix.h"
#include "platform/append_stream.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

using namespace asio::experimental::awaitable_operators;

// When this runs out the hook line is typed anyway, so a login without a recognisable prompt
// delays the opening but does not fail it.
constexpr Millis kLoginPromptLimit{30000};
// Kept short because the reader task handles no further events while it waits for this check.
constexpr Millis kTmuxCheckLimit{5000};
// Only bounds a hang: tmux attaches its control client at once, but a loaded host may take a while.
constexpr Millis kTmuxAttachLimit{30000};

// Each value sits on its own line behind a key. A program that `command -v` does not find leaves
// the value empty, which session_open reads as not installed.
constexpr std::string_view kProbe =
    R"x(printf 'PELK_SHELL=%s\nPELK_TMUX=%s\nPELK_BASH=%s\n' "$SHELL" "$(command -v tmux)" "$(command -v bash)")x";

std::uint16_t clamp_size(std::uint16_t v, std::uint16_t lo, std::uint16_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Takes the first line that starts with `key`, so a greeting printed by the login files is passed
// over. From "Welcome\nPELK_TMUX=/usr/bin/tmux\r\n" it gets "/usr/bin/tmux". A missing key gives
// nullopt, an empty value an empty string.
std::optional<std::string> probe_value(std::string_view output, std::string_view key) {
  std::size_t start = 0;
  while (start < output.size()) {
    auto lf = output.find('\n', start);
    if (lf == std::string_view::npos) lf = output.size();
    auto line = output.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(key)) return std::string(utf8::trim_space(line.substr(key.size())));
    start = lf + 1;
  }
  return std::nullopt;
}

// Reads on until Closed, not just until the exit status, since output may still follow the status.
// Standard error is dropped; a command whose messages matter has to redirect it.
asio::awaitable<Result<SideOutput>> collect(ssh::Channel ch) {
  SideOutput out;
  for (;;) {
    auto ev = co_await ch.read();
    if (!ev) co_return std::unexpected(std::move(ev.error()));
    if (ev->kind == ssh::ChannelEvent::Kind::Stdout) out.output += ev->data;
    if (ev->kind == ssh::ChannelEvent::Kind::ExitStatus) out.exit_status = ev->exit_status;
    if (ev->kind == ssh::ChannelEvent::Kind::Closed) break;
  }
  // Converted once at the end: a character split between two channel messages would be damaged if
  // each piece were converted alone.
  out.output = utf8::to_valid_lossy(out.output);
  co_return out;
}

// Opens the log for appending, owner-only; a session without a log simply runs on.
std::FILE* open_log(const std::string& path) {
  auto opened = open_append_stream(path_from_utf8(path));
  return opened ? *opened : nullptr;
}

// Types the answer armed when the transcript ended at `armed_at`, once the output has paused for
// `kAnswerQuiet` and nothing was typed in between (a later block re-arms it under its own offset).
asio::awaitable<void> answer_when_quiet(SessionPtr session, std::uint64_t armed_at) {
  co_await async::sleep_for(kAnswerQuiet);
  std::optional<std::string> answer;
  {
    // The lock ends with this block, before the write below suspends the coroutine; the reader
    // needs the same lock to go on.
    auto lock = session->lock();
    answer = take_settled_answer(*session->state, armed_at);
  }
  if (!answer) co_return;
  // Uses write_session_bytes directly, so unlike session_write it does not pass the answer to
  // note_enter_sent.
  auto writing = write_session_bytes(*session, std::move(*answer));
  auto written = co_await std::move(writing);
  (void)written;
  session->output_notify.notify_all();
}

// Feeds every channel message through the output pipeline until the shell is gone. A session held
// by tmux reads control-mode lines: pane output goes to the pipeline, the rest is tmux's own talk.
asio::awaitable<void> session_reader_task(SessionPtr session) {
  // Each round reads one event, asks tmux if necessary, updates the state under the lock, and only
  // then starts an answer and wakes the waiters. The SessionPtr parameter keeps the session alive
  // for as long as the task runs.
  ssh::Channel channel = session->channel;
  const bool persistent = session->persistent();
  std::string control;  // an unfinished control line
  for (;;) {
    auto ev = co_await channel.read();
    std::optional<std::uint64_t> armed_at;  // an automatic answer waits for the output to pause
    bool stop = false;
    // tmux announces its exit also when only the control client went (killed, or detached by another
    // one): the shell has exited only when its tmux session is gone as well.
    bool tmux_session_alive = false;
    if (persistent && (!ev || ev->kind == ssh::ChannelEvent::Kind::Closed)) {
      // The decision is copied out under the lock because the check below suspends, and the lock
      // must not be held across that. A session already marked channel_gone, as session_detach
      // does, is not asked about.
      bool ask;
      {
        auto lock = session->lock();
        ask = session->state->tmux_exited && !session->state->channel_gone && !session->state->shell_exited;
      }
      if (ask && !session->connection_closed()) {
        // The "=" makes tmux match the whole name; without it a session whose name merely begins
        // the same way could answer for this one.
        std::string check = "sh -c " + shell_quote("tmux has-session -t =" + *session->tmux_session + " 2>/dev/null");
        auto checking = run_side_command(session->connection, std::move(check), kTmuxCheckLimit);
        auto checked = co_await std::move(checking);
        // A check that fails or times out counts as not alive, and tmux's own announcement of the
        // exit then stands.
        tmux_session_alive = checked && checked->exit_status == 0u;
      }
    }
    {
      auto lock = session->lock();
      auto& state = *session->state;
      using Kind = ssh::ChannelEvent::Kind;
      // One message may hold several blocks. Each resets what the one before it armed, so only an
      // answer armed by the last block survives, with the transcript end it belongs to.
      auto pump = [&](std::string_view bytes) {
        armed_at.reset();
        if (process_session_output(state, bytes)) armed_at = state.transcript_end();
      };
      if (!ev || ev->kind == Kind::Closed) {
        if (persistent) {
          // tmux's exit counts as the shell's only if its session is gone too; otherwise just the
          // channel is lost and the session can be reattached. Either flag ends the loop through
          // `stop`.
          if (state.tmux_exited && !state.channel_gone && !tmux_session_alive) state.shell_exited = true;
          else if (!state.shell_exited) state.channel_gone = true;
        } else if (!state.shell_exited) {
          // Without tmux the shell goes with its channel. No exit status together with a closed
          // connection marks it as a disconnect, which session_end_error reports in place of an
          // exit.
          state.shell_exited = true;
          if (!state.exit_status && session->connection_closed()) state.exit_was_disconnect = true;
        }
        flush_session_log(state, true, false);
      } else if (ev->kind == Kind::Stdout || (ev->kind == Kind::Stderr && !persistent)) {
        if (!persistent) {
          pump(ev->data);
        } else {
          // A message may end in the middle of a control line. Complete lines are handled and
          // erased, and the rest waits here for the next message to finish it.
          control += ev->data;
          std::size_t lf;
          while ((lf = control.find('\n')) != std::string::npos) {
            auto line = parse_control_line(std::string_view(control).substr(0, lf));
            if (line.kind == ControlLine::Kind::Output) pump(line.bytes);
            else if (line.kind == ControlLine::Kind::Exit) state.tmux_exited = true;
            else if (line.kind == ControlLine::Kind::SessionChanged && line.bytes == *session->tmux_session) {
              state.tmux_attached = true;
            }
            control.erase(0, lf + 1);
          }
        }
      } else if (ev->kind == Kind::Stderr) {
        // For a persistent session standard error comes from the tmux client and not from the
        // pane, so it goes to the log and stays out of the output.
        write_session_log_note(state, "tmux: " + std::string(utf8::trim_space(utf8::to_valid_lossy(ev->data))));
      } else if (ev->kind == Kind::Eof) {
        flush_session_log(state, true, false);
      } else if (ev->kind == Kind::ExitStatus) {
        state.exit_status = ev->exit_status;
      }
      stop = state.shell_exited || state.channel_gone;
    }
    // Spawned rather than awaited, so that the reader can take in more output during the pause;
    // that output is what shows whether the program is still printing.
    if (armed_at) {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, answer_when_quiet(session, *armed_at), asio::detached);
    }
    // Comes after the state change, so a woken waiter finds the new state.
    session->output_notify.notify_all();
    if (stop) break;
  }
}

// Until tmux has attached the control client to its session. Keys sent before are typed all the same,
// but tmux hands a client no output of a session it is not attached to yet: what they bring would be
// lost (a run typed right after a reattach would never see its markers).
asio::awaitable<void> wait_for_tmux_attach(const SessionHandle& session) {
  const auto deadline = SessionClock::now() + kTmuxAttachLimit;
  for (;;) {
    // The generation is taken before the state is looked at, so a notification that arrives
    // between the check and the wait ends the wait at once instead of being missed.
    auto seen = session.output_notify.generation();
    {
      auto lock = session.lock();
      const auto& s = *session.state;
      if (s.tmux_attached || s.tmux_exited || s.shell_exited || s.channel_gone) co_return;
    }
    auto now = SessionClock::now();
    // Running out of time is not reported: start_session carries on as if the client were
    // attached.
    if (now >= deadline) co_return;
    co_await session.output_notify.wait(seen, std::min(deadline, now + Millis(100)));
  }
}

// Until the login shell shows its first prompt (a shell prompt after a moment of quiet, or anything
// after a longer one): a line typed before the shell reads its terminal would be echoed twice, once
// by the terminal and once more by the shell's line editor.
asio::awaitable<void> wait_for_login_prompt(const SessionHandle& session) {
  const auto deadline = SessionClock::now() + kLoginPromptLimit;
  for (;;) {
    auto seen = session.output_notify.generation();
    {
      auto lock = session.lock();
      const auto& s = *session.state;
      if (s.shell_exited || s.channel_gone) co_return;
      // Silence grows without any notification, so the wait of at most 100 ms below is what gets
      // these limits noticed.
      auto silence = SessionClock::now() - s.last_output;
      auto line = session_current_line(s);
      // A line that looks like a shell prompt is accepted after 250 ms, anything else after 3 s. A
      // shell that has shown nothing at all satisfies neither test and is waited for until the
      // deadline.
      if (silence >= Millis(250) && classify_prompt_line(line) == PromptKind::Shell) co_return;
      if (silence >= Millis(3000) && (!s.transcript.empty() || !utf8::trim_space(line).empty())) co_return;
    }
    auto now = SessionClock::now();
    if (now >= deadline) co_return;
    co_await session.output_notify.wait(seen, std::min(deadline, now + Millis(100)));
  }
}

}  // namespace

// Runs `command` on a channel of its own beside the session's shell and collects its standard
// output. A non-zero exit status is not an error here; callers look at exit_status themselves.
asio::awaitable<Result<SideOutput>> run_side_command(PooledConnectionPtr conn, std::string command, Millis limit) {
  // One limit for the whole command: opening its channel, the exec request and all of its output.
  const auto deadline = async::Clock::now() + limit;
  auto timed_out = [&] { return fail(ErrorCode::Timeout, fmt::format("remote command timed out: {}", command)); };
  auto opening = open_session_channel(conn, deadline);
  auto channel = co_await std::move(opening);
  // The opener waited what was left of the limit (its time-out rounds to whole milliseconds). A
  // server that stopped answering within the opener's own, shorter bound keeps that error: it names
  // the host and says what to check.
  const bool limit_spent = async::Clock::now() + Millis(5) >= deadline;
  // Less than 5 ms left counts as spent: with a limit of 15000 ms, a time-out after 14996 ms is
  // reported as the command's own.
  if (!channel && channel.error().code == ErrorCode::Timeout && limit_spent) co_return timed_out();
  // The channel came too late to run anything on it, so it is closed instead of being left open on
  // the pooled connection.
  if (limit_spent && channel) {
    auto closing = channel->close();
    (void)co_await std::move(closing);
    co_return timed_out();
  }
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // Channel and text are taken by value, so the coroutine frame owns them while the race below
  // runs. `channel` stays usable here for closing after a time-out.
  auto run = [](ssh::Channel ch, std::string text) -> asio::awaitable<Result<SideOutput>> {
    auto started = co_await ch.exec(std::move(text));
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return co_await collect(std::move(ch));
  };
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto running = run(*channel, command);
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The side that finishes first cancels the other: index 0 is the command, index 1 the timer. An
  // error returned by the command is a normal result of index 0 and is passed on as it is.
  auto either = co_await (std::move(running) || std::move(expiry));
  if (either.index() == 1) {
    auto closing = channel->close();
    (void)co_await std::move(closing);
    co_return timed_out();
  }
  co_return std::move(std::get<0>(either));
}

// Probes the host, obtains a channel (through tmux, or with a PTY directly), hands it to
// start_session, and then types the prompt hook once the login shell is ready. The session is
// returned after the hook has reported or its wait has run out.
asio::awaitable<Result<SessionPtr>> session_open(PooledConnectionPtr conn, OpenParams params, SessionOpenContext ctx) {
  // Sizes outside the range are moved to its edge, not refused: 10 columns become 20, 900 rows
  // become 500.
  std::uint16_t cols = clamp_size(params.cols.value_or(ctx.default_cols), 20, 1000);
  std::uint16_t rows = clamp_size(params.rows.value_or(ctx.default_rows), 5, 500);
  std::string id = "s" + random_id(5);

  // Wrapped in `sh -c` because the login shell that receives the command may not understand POSIX
  // syntax.
  std::string probe_command = "sh -c " + shell_quote(kProbe);
  auto pending8 = run_side_command(conn, probe_command, Millis(15000));
  auto probe = co_await std::move(pending8);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  std::string login_shell = probe_value(probe->output, "PELK_SHELL=").value_or("");
  bool has_tmux = !probe_value(probe->output, "PELK_TMUX=").value_or("").empty();
  bool has_bash = !probe_value(probe->output, "PELK_BASH=").value_or("").empty();
  auto replacement = login_shell_command(login_shell, has_bash);
  std::vector<std::string> events;
  // The note names the last part of the path, so a shell at /usr/bin/fish is called fish. It is
  // kept in `events` until the session has a state to hold it.
  if (replacement) {
    auto slash = login_shell.rfind('/');
    std::string file = slash == std::string::npos ? login_shell : login_shell.substr(slash + 1);
    events.push_back(fmt::format("login shell is {} (not POSIX); this session runs `{}` instead", file, *replacement));
  }

  auto transcript = path_utf8(ctx.data_dir / "sessions" / session_log_file_name(id, params.name));
  SessionStart start;
  start.connection = conn;
  start.id = id;
  start.name = params.name;
  start.host = params.host;
  start.owner = ctx.owner;
  start.created_at = now_rfc3339();
  start.transcript = transcript;
  start.data_dir = ctx.data_dir;
  start.cols = cols;
  start.rows = rows;
  start.encoding = params.encoding;
  start.responders = ctx.responders;
  start.busy_patterns = params.busy_patterns;
  start.known_secrets = ctx.known_secrets;
  // Turning autofill off withholds the sudo password alone; known_secrets are passed on
  // regardless, so masking does not depend on this choice.
  if (!params.no_autofill) start.sudo_password = ctx.sudo_password;
  start.output_limit = ctx.output_limit;
  start.executor = ctx.executor;

  // Held from the tmux session's creation until its control client is attached.
  TmuxTurn tmux_turn;
  if (params.persist) {
    if (!has_tmux) {
      co_return std::unexpected(Error{
          ErrorCode::Usage, fmt::format("--persist needs tmux on '{}', which is not installed", params.host),
          std::string("install tmux on the host (e.g. `pelk exec HOST --sudo -- apt-get install -y tmux`), or open "
                      "the session without --persist")});
    }
    std::string tmux = tmux_session_name(params.name ? *params.name : id);
    auto waiting_turn = take_tmux_turn(params.host);
    // Taken before the tmux session is created and kept in the outer variable, so the turn
    // outlives this block and lasts through start_session.
    tmux_turn = co_await std::move(waiting_turn);
    // `2>&1` is needed because collect drops standard error: tmux's complaint would be lost, and
    // with it the "duplicate session" test below.
    std::string create = "sh -c " + shell_quote(tmux_new_session_command(tmux, cols, rows, replacement) + " 2>&1");
    auto pending9 = run_side_command(conn, create, Millis(15000));
    auto created = co_await std::move(pending9);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // A missing exit status counts as a failure.
    if (created->exit_status.value_or(1) != 0) {
      std::string said(utf8::trim_space(created->output));
      if (said.find("duplicate session") != std::string::npos) {
        co_return std::unexpected(Error{
            ErrorCode::AlreadyExists, fmt::format("tmux session {} already exists on '{}'", tmux, params.host),
            fmt::format("pick another --name, or end the old one: `pelk exec {} -- tmux kill-session -t {}`",
                        params.host, tmux)});
      }
      co_return fail(ErrorCode::Remote, fmt::format("could not start tmux session {}: {}", tmux, said));
    }
    PersistRec record{id,        params.name, params.host, tmux, ctx.owner, start.created_at, transcript,
                      cols,      rows,        params.encoding, params.no_autofill};
    auto pending10 = tmux_pane_check(conn, record);
    auto attached = co_await std::move(pending10);
    // The tmux session was created a moment ago and would be left on the host without an owner, so
    // it is killed again. This is done with a direct command because the turn is still held here,
    // and close_persistent_session would ask for another. The first error is the one returned.
    if (!attached) {
      std::string kill = "sh -c " + shell_quote(tmux_kill_session_command(tmux));
      auto pending11 = run_side_command(conn, kill, Millis(10000));
      auto killed = co_await std::move(pending11);
      (void)killed;
      co_return std::unexpected(std::move(attached.error()));
    }
    start.channel = attached->channel;
    start.initial_screen = attached->restore;
    start.persist_record = record;
  } else {
    auto pending12 = open_session_channel(conn);
    auto channel = co_await std::move(pending12);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    // The terminal has to be requested before the shell starts, or the shell would run without
    // one.
    auto pending13 = channel->request_pty(params.term.value_or("xterm-256color"), cols, rows);
    auto pty = co_await std::move(pending13);
    if (!pty) co_return fail(ErrorCode::Connect, with_ssh_prefix(pty.error().message));
    if (replacement) {
      // `exec` makes the login shell replace itself with the other shell, so leaving the session's
      // shell does not drop back into the login shell.
      auto pending14 = channel->exec("exec " + *replacement);
      auto started = co_await std::move(pending14);
      if (!started) co_return fail(ErrorCode::Connect, with_ssh_prefix(started.error().message));
    } else {
      auto started = co_await channel->shell();
      if (!started) co_return fail(ErrorCode::Connect, with_ssh_prefix(started.error().message));
    }
    start.channel = *channel;
  }

  auto starting = start_session(std::move(start));
  auto started = co_await std::move(starting);
  tmux_turn.guard.release();  // ending the session below takes its own turn
  if (!started) co_return std::unexpected(std::move(started.error()));
  SessionPtr session = *started;
  auto prompting = wait_for_login_prompt(*session);
  co_await std::move(prompting);
  {
    auto lock = session->lock();
    // Set before the line is typed: a fast shell can report before the write returns, and
    // wait_for_hook_report counts its time from hook_typed_at.
    session->state->hook_pending = true;
    session->state->hook_typed_at = SessionClock::now();
  }
  auto pending15 = session_type_own_line(*session, prompt_hook_script());
  auto hooked = co_await std::move(pending15);
  if (!hooked) {
    if (session->persistent()) {
      // Only the control client goes: the tmux session keeps its shell, as after a failed start.
      ssh::Channel channel = session->channel;
      auto eof = co_await channel.send_eof();
      (void)eof;
      auto closed = co_await channel.close();
      (void)closed;
    } else {
      // Without tmux nothing can reattach to this shell, so the session is ended completely.
      auto pending16 = end_session(*session);
      co_await std::move(pending16);
    }
    co_return std::unexpected(std::move(hooked.error()));
  }
  // The first answer, and the first command, see the shell as the hook reports it.
  auto reporting = wait_for_hook_report(*session);
  co_await std::move(reporting);
  {
    // Added last, so these notes come out with the first answer built for an agent.
    auto lock = session->lock();
    for (auto& e : events) session->state->pending_notes.push_back(std::move(e));
  }
  co_return session;
}

// Builds the complete state from `start` before the reader task exists, which is why nothing here
// needs the lock. A faulty pattern ends the call before the reader is spawned.
asio::awaitable<Result<SessionPtr>> start_session(SessionStart start) {
  std::optional<std::string> target;
  if (start.persist_record) {
    // "=" asks for the exact session name, and the final ":" makes the target that session's
    // current pane.
    target = "=" + start.persist_record->tmux + ":";
    ssh::Channel channel = start.channel;
    // A control client has no terminal to take a size from, so it is told one explicitly.
    auto pending17 = channel.write(fmt::format("refresh-client -C {},{}\n", start.cols, start.rows));
    auto sized = co_await std::move(pending17);
    if (!sized) co_return fail(ErrorCode::Remote, sized.error().message);
  }
  auto session = std::make_shared<SessionHandle>();
  auto state = std::make_unique<SessionOutputState>(start.rows, start.cols, start.encoding);
  for (const auto& rule : start.responders) {
    // Blank patterns are refused apart from invalid ones, because they compile without complaint.
    if (utf8::trim_space(rule.pattern).empty()) {
      co_return fail(ErrorCode::Usage,
                     "a responder pattern is empty or blank: it would answer every line of the session");
    }
    auto compiled = Regex::compile(rule.pattern);
    if (!compiled) co_return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", compiled.error().message));
    state->responders.push_back(ResponderEntry{rule.pattern, std::move(*compiled), rule.reply, rule.enter});
  }
  state->known_secrets = start.known_secrets;
  for (const auto& s : state->known_secrets) {
    // Keeps the largest length: secrets of 8, 20 and 12 bytes give 20.
    state->longest_secret = std::max<std::uint64_t>(state->longest_secret, s.size());
  }
  state->sudo_password = start.sudo_password;
  for (const auto& pattern : start.busy_patterns) {
    auto compiled = Regex::compile(pattern);
    if (!compiled) co_return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", compiled.error().message));
    state->busy_patterns.push_back(std::move(*compiled));
  }
  state->log_file.reset(open_log(start.transcript));
  // Fed straight to the emulator and not through process_session_output, so what was on the pane
  // before does not count as new output and sets off no automatic answer.
  if (start.initial_screen) {
    state->emulator.feed(*start.initial_screen);
    note_screen_change(*state);
  }
  // When it is already known whether the shell is idle, the flags are set as the hook's marks
  // would have left them: a mark seen, and input since then unless the shell is idle. Left empty,
  // it leaves that to the first real mark.
  if (start.initial_idle) {
    state->prompt_mark_seen = true;
    state->input_since_mark = !*start.initial_idle;
  }
  session->id = start.id;
  session->name = start.name;
  session->host = start.host;
  session->owner = start.owner;
  session->created_at = start.created_at;
  session->transcript = start.transcript;
  session->data_dir = start.data_dir;
  if (start.persist_record) {
    session->tmux_session = start.persist_record->tmux;
    session->tmux_target = target;
    session->persist_record = start.persist_record;
  }
  session->channel = start.channel;
  session->connection = start.connection;
  session->output_limit = start.output_limit;
  session->save_root = start.data_dir;
  session->cols = start.cols;
  session->rows = start.rows;
  // The state has to be in place before the reader is spawned below, since the reader uses it from
  // its first event.
  session->state = std::move(state);
  // On a strand of its own: the reader and the answers it arms share it, and so do the branches of
  // a race in them (a tmux check against its time limit), which cancel each other.
  asio::co_spawn(asio::make_strand(start.executor), session_reader_task(session), asio::detached);
  // The reader must be running by now: it is the one that sees tmux's attach message and sets the
  // flag waited for here.
  if (session->persistent()) {
    auto attaching = wait_for_tmux_attach(*session);
    co_await std::move(attaching);
  }
  co_return session;
}

// Detaches other clients, captures the pane and asks for its current command in one remote call,
// then attaches a control client on a new channel. Its caller gets the old screen as a restore
// sequence, apart from the channel's live output.
asio::awaitable<Result<TmuxAttachment>> tmux_pane_check(PooledConnectionPtr conn, const PersistRec& record) {
  const std::string& name = record.tmux;
  // The ";" lets the check go on whatever the detach step returned, while "&&" makes a failed pane
  // query decide the exit status tested below.
  std::string check = tmux_detach_clients_step(name) + "; " + tmux_pane_state_command(name) +
                      " && tmux display -p -t =" + name + ": 'PELK_CMD #{pane_current_command}'";
  auto pending18 = run_side_command(conn, "sh -c " + shell_quote(check), Millis(15000));
  auto ran = co_await std::move(pending18);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (ran->exit_status.value_or(1) != 0) {
    co_return std::unexpected(Error{ErrorCode::NotFound,
                                    fmt::format("tmux session {} no longer exists on {}", name, record.host),
                                    std::string("its shell exited (or the host rebooted); open a new session")});
  }
  std::string_view out = ran->output;
  std::string pane_command;
  std::string_view pane_state = out;
  // Searched from the end, because the captured pane may itself contain such a line. The marker is
  // 10 characters long with its line end, so "$ \nPELK_CMD bash\n" gives the command "bash" and
  // the pane state "$ \n".
  auto at = out.rfind("\nPELK_CMD ");
  if (at != std::string_view::npos) {
    pane_command = std::string(utf8::trim_space(out.substr(at + 10)));
    pane_state = out.substr(0, at + 1);
  }
  TmuxAttachment attachment;
  // Whole names are compared. A missing marker leaves pane_command empty, which matches none of
  // them, so pane_at_shell is not set.
  for (std::string_view shell : {"sh", "ash", "zsh", "ksh", "bash", "dash", "mksh", "busybox"}) {
    if (pane_command == shell) attachment.pane_at_shell = true;
  }
  attachment.restore = pane_restore_sequence(pane_state);
  auto pending19 = open_session_channel(conn);
  auto channel = co_await std::move(pending19);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // `exec` replaces the helper shell with tmux, so the end of the channel is the end of the
  // control client itself.
  auto pending20 = channel->exec("sh -c " + shell_quote("exec tmux -C attach -t =" + name));
  auto started = co_await std::move(pending20);
  if (!started) co_return fail(ErrorCode::Connect, with_ssh_prefix(started.error().message));
  attachment.channel = *channel;
  co_return attachment;
}

asio::awaitable<Result<void>> close_persistent_session(PooledConnectionPtr conn, PersistRec record,
                                                       std::filesystem::path data_dir) {
  auto waiting_turn = take_tmux_turn(record.host);
  // Held in `turn` to the end of the function, so the kill and the removal of the record happen
  // within one turn.
  auto turn = co_await std::move(waiting_turn);
  auto pending21 = run_side_command(conn, "sh -c " + shell_quote(tmux_kill_session_command(record.tmux)), Millis(10000));
  auto killed =
      co_await std::move(pending21);
  // If the kill command could not be run, the record stays and the session can still be found
  // later. Its exit status is not examined, so the record of a tmux session that had already gone
  // is removed too.
  if (!killed) co_return std::unexpected(std::move(killed.error()));
  co_return remove_persistent_session(data_dir, record.id);
}

asio::awaitable<Result<void>> write_session_bytes(const SessionHandle& session, std::string bytes) {
  // A tmux control client reads commands, not keys, so the bytes are rewritten as send-keys lines
  // for the session's pane.
  if (session.tmux_target) bytes = send_keys_lines(*session.tmux_target, bytes);
  ssh::Channel channel = session.channel;
  auto pending22 = channel.write(std::move(bytes));
  auto written = co_await std::move(pending22);
  if (!written) {
    // A channel that takes nothing more because the connection went is a lost connection.
    if (session.connection_closed()) co_return fail(session_disconnect_error(session.label(), session.persistent()));
    co_return fail(ErrorCode::Remote, "write to session: " + written.error().message);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> session_type_own_line(const SessionHandle& session, std::string line) {
  {
    auto lock = session.lock();
    // Armed before the write, because the echo may come back while the write is still under way
    // and has to be recognised as our own line.
    arm_own_line(*session.state, line, true, std::string());
  }
  auto writing = session_write(session, std::move(line));
  co_return co_await std::move(writing);
}

asio::awaitable<Result<void>> session_write(const SessionHandle& session, std::string bytes) {
  // Comes before the write for the same reason: output caused by this input can arrive before the
  // write returns. It also has to read `bytes` before they are moved away.
  note_enter_sent(session, bytes);
  auto pending23 = write_session_bytes(session, std::move(bytes));
  co_return co_await std::move(pending23);
}

// Output extends the deadline, but not beyond a fixed time after typing. If the limit were 5 s and
// the cap 20 s, output at 3 s would move the deadline to 8 s, and output at 18 s to 20 s and not
// 23 s. The later of the two times is used because last_output may be older than the typing.
SessionClock::time_point hook_report_deadline(const SessionOutputState& state) {
  // A loaded host echoes the long hook line slowly: while the shell prints, it is still at it.
  const auto from = std::max(state.hook_typed_at, state.last_output);
  return std::min(from + kHookReportLimit, state.hook_typed_at + kHookReportCap);
}

// Computes the deadline anew in each round, since output moves it. Returns nothing about the
// outcome: hook_pending is still set if the report did not come.
asio::awaitable<void> wait_for_hook_report(const SessionHandle& session, SessionClock::time_point not_after) {
  for (;;) {
    auto seen = session.output_notify.generation();
    SessionClock::time_point deadline;
    {
      auto lock = session.lock();
      const auto& s = *session.state;
      if (!s.hook_pending || s.shell_exited || s.channel_gone) co_return;
      deadline = std::min(hook_report_deadline(s), not_after);
    }
    auto now = SessionClock::now();
    if (now >= deadline) co_return;
    co_await session.output_notify.wait(seen, std::min(deadline, now + Millis(100)));
  }
}

// The remote side is resized first and the local copies follow only on success, so a refused
// resize leaves emulator and recorded size as they were.
asio::awaitable<Result<void>> session_resize(SessionHandle& session, std::uint16_t cols, std::uint16_t rows) {
  cols = clamp_size(cols, 20, 1000);
  rows = clamp_size(rows, 5, 500);
  ssh::Channel channel = session.channel;
  if (session.tmux_target) {
    auto pending24 = channel.write(fmt::format("refresh-client -C {},{}\n", cols, rows));
    auto written = co_await std::move(pending24);
    if (!written) co_return fail(ErrorCode::Remote, written.error().message);
  } else {
    auto pending25 = channel.window_change(cols, rows);
    auto changed = co_await std::move(pending25);
    if (!changed) co_return fail(ErrorCode::Connect, with_ssh_prefix(changed.error().message));
  }
  {
    auto lock = session.lock();
    // The emulator takes rows before columns, the reverse of window_change above.
    session.state->emulator.resize(rows, cols);
  }
  // The state lock was released with the block above, so the two locks are not held together.
  std::lock_guard guard(session.small_mutex);
  session.cols = cols;
  session.rows = rows;
  co_return Result<void>{};
}

asio::awaitable<void> session_detach(SessionHandle& session) {
  if (!session.persistent()) {
    auto pending26 = end_session(session);
    co_await std::move(pending26);
    co_return;
  }
  {
    // Marked as gone before tmux is told to detach. Otherwise the reader would see the client's
    // exit and start asking whether the shell had ended; with channel_gone set it skips that check
    // and the session counts as detached.
    auto lock = session.lock();
    session.state->channel_gone = true;
    write_session_log_note(*session.state, "detached");
    flush_session_log(*session.state, true, false);
  }
  ssh::Channel channel = session.channel;
  auto pending27 = channel.write("detach-client\n");
  auto detached = co_await std::move(pending27);
  (void)detached;
  // The control client must not stay attached on the host, whatever became of that line.
  std::string detach_all = "sh -c " + shell_quote(tmux_detach_clients_step(*session.tmux_session));
  auto detaching = run_side_command(session.connection, std::move(detach_all), kTmuxCheckLimit);
  auto ran = co_await std::move(detaching);
  (void)ran;
  auto eof = co_await channel.send_eof();
  (void)eof;
  auto closed = co_await channel.close();
  (void)closed;
  // Wakes callers still waiting on this session, so that they notice channel_gone.
  session.output_notify.notify_all();
}

// Ends the shell for good, with its tmux session and record if it has them. It takes the host's
// tmux turn itself, so a caller that holds that turn must release it first. Failures on the way
// are ignored so that the session is marked as ended in any case.
asio::awaitable<void> end_session(SessionHandle& session) {
  if (session.persist_record) {
    auto waiting_turn = take_tmux_turn(session.persist_record->host);
    auto turn = co_await std::move(waiting_turn);
    std::string kill = "sh -c " + shell_quote(tmux_kill_session_command(session.persist_record->tmux));
    auto pending28 = run_side_command(session.connection, kill, Millis(10000));
    auto killed = co_await std::move(pending28);
    (void)killed;
    auto removed = remove_persistent_session(session.data_dir, session.id);
    (void)removed;
  }
  ssh::Channel channel = session.channel;
  auto eof = co_await channel.send_eof();
  (void)eof;
  auto closed = co_await channel.close();
  (void)closed;
  {
    auto lock = session.lock();
    // Overrides what the reader may have recorded when the channel closed: with channel_gone left
    // set, session_end_error would speak of a lost connection that can be reattached, although the
    // shell was ended on purpose.
    session.state->shell_exited = true;
    session.state->channel_gone = false;
    flush_session_log(*session.state, true, false);
  }
  session.output_notify.notify_all();
}

}  // namespace pelk

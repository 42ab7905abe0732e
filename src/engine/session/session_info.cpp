/*
 * Answers questions about one session from its shared state: how input must be encoded, how typed
 * text may appear in records, how long the session has been idle, whether it still runs, and what
 * its screen and list row hold. Functions that take a SessionHandle lock the session themselves,
 * while those that take a SessionOutputState rely on the caller holding that lock. Typed text is
 * withheld or masked before it reaches a log, an audit record or the last command. Where the
 * session lock and small_mutex are held together, the session lock comes first.
 */
#include "engine/session/session_info.h"

#include <fmt/format.h>

#include "core/text/encoding.h"
#include "core/text/redact.h"
#include "core/text/screen_rows.h"
#include "core/text/utf8.h"
#include "engine/session/own_line.h"
#include "engine/session/readers.h"
#include "engine/session/transcript.h"

namespace pelk {
namespace {

// Counts decoded characters, not bytes: a two-byte "é" counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    utf8::next(text, pos);
    ++n;
  }
  return n;
}

// Cuts on a character boundary, so a multi-byte character is never split. `cut` is set only when
// bytes remain: three characters with n = 3 come back whole with `cut` false.
std::string take_chars(std::string_view text, std::size_t n, bool& cut) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    utf8::next(text, pos);
    ++count;
  }
  cut = pos < text.size();
  return std::string(text.substr(0, pos));
}

// Typed text is withheld while a password prompt is up, outside a full-screen program (whose
// screen may only look like one).
bool at_password_prompt(const SessionOutputState& state) {
  auto reading = judge_session_state(state, std::chrono::milliseconds(0));
  return reading.prompt == PromptKind::Password && !state.emulator.alt_screen() && !state.inline_tui;
}

// What a record shows of typed text: withheld at a password prompt, a paste by its size (with its
// line count when `paste_lines`), else the text with the session's known secrets masked.
std::string shown_input_text(const SessionOutputState& state, const std::string& text, bool paste, bool paste_lines) {
  // The password check comes before the paste check, so a password that is pasted is withheld too.
  if (at_password_prompt(state)) return fmt::format("[{} chars withheld: password prompt]", char_count(text));
  if (!paste) return mask_known_values(text, state.known_secrets);
  if (!paste_lines) return fmt::format("[paste: {} chars]", char_count(text));
  std::size_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A line break that ends the text starts no further line: "a\nb\n" counts as 2 lines, and so
    // does "a\nb".
    if (text[i] == '\n' && i + 1 < text.size()) ++lines;
  }
  return fmt::format("[paste: {} chars, {} lines]", char_count(text), lines);
}

// A time point that is not in the past gives zero, never a negative span that would turn huge when
// session_info casts it to unsigned.
std::chrono::nanoseconds since(SessionClock::time_point t) {
  auto now = SessionClock::now();
  return now > t ? now - t : std::chrono::nanoseconds(0);
}

}  // namespace

bool session_cursor_keys_mode(const SessionHandle& session) {
  auto lock = session.lock();
  return session.state->emulator.app_cursor_keys();
}

std::string encode_session_text(const SessionHandle& session, std::string_view text) {
  auto lock = session.lock();
  // Input uses the encoding the output decoder works with, so both directions agree.
  const Encoding& enc = session.state->decoder.charset_decoder.encoding();
  if (enc.kind == Encoding::Kind::Utf8) return std::string(text);
  return encode_text(text, enc);
}

std::string encode_session_paste(const SessionHandle& session, std::string_view text) {
  // encode_session_text takes the session lock itself, so it is called before the lock is taken
  // here.
  std::string bytes = encode_session_text(session, text);
  auto lock = session.lock();
  if (!session.state->emulator.bracketed_paste()) return bytes;
  // The markers go around the text after it has been encoded, so they reach the program as plain
  // escape bytes in any charset.
  return "\x1b[200~" + bytes + "\x1b[201~";
}

void note_enter_sent(const SessionHandle& session, std::string_view text) {
  if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos) return;
  auto lock = session.lock();
  session.state->input_since_mark = true;
}

void log_session_input(const SessionHandle& session, std::string_view text) {
  bool cut = false;
  auto lock = session.lock();
  // Masking runs on the whole text before the cut to 300 characters; cut first, a secret that
  // crosses the limit would leave a part that no longer matches.
  auto head = take_chars(mask_for_session_log(*session.state, text), 300, cut);
  write_session_log_note(*session.state, "input " + head);
}

std::string describe_session_input(const SessionOutputState& state, const std::optional<std::string>& text,
                                   bool paste, const std::optional<std::string>& keys, bool enter) {
  std::string out = text ? shown_input_text(state, *text, paste, true) : std::string();
  out += session_input_marks(keys, enter).value_or("");
  // With keys or Enter alone, trimming drops the blank that would otherwise lead the description.
  return std::string(utf8::trim_space(out));
}

AuditFields audit_session_input(const SessionOutputState& state, const std::optional<std::string>& text, bool paste,
                                const std::optional<std::string>& keys, bool enter) {
  // The marks stay apart from the command and may be absent, whereas describe_session_input joins
  // both into one string.
  return {.command = text ? shown_input_text(state, *text, paste, false) : std::string(),
          .command_marks = session_input_marks(keys, enter)};
}

std::string mask_session_secrets(const SessionHandle& session, std::string_view text) {
  auto lock = session.lock();
  return mask_known_values(text, session.state->known_secrets);
}

void set_session_last_command(SessionHandle& session, std::string_view typed) {
  std::string safe;
  {
    auto lock = session.lock();
    // Secrets are masked before blanks are squeezed, since squeezing could change a secret that
    // holds blanks and keep it from matching. The session lock ends with this block, before
    // small_mutex is taken.
    safe = mask_for_session_log(*session.state, typed);
  }
  std::string_view command = safe;
  std::string squeezed;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < command.size()) {
    std::size_t start = pos;
    char32_t c = utf8::next(command, pos);
    if (utf8::is_space(c)) {
      // A run of blanks is only remembered here and written as one space before the next visible
      // character. Leading and trailing blanks therefore vanish: "  ls   -l \n" becomes "ls -l".
      gap = !squeezed.empty();
      continue;
    }
    if (gap) squeezed += ' ';
    gap = false;
    squeezed.append(command.substr(start, pos - start));
  }
  bool cut = false;
  auto summary = take_chars(squeezed, 60, cut);
  if (cut) summary += "...";
  std::lock_guard guard(session.small_mutex);
  session.last_command = std::move(summary);
}

void touch_session_activity(const SessionHandle& session) {
  auto lock = session.lock();
  session.state->last_activity = SessionClock::now();
}

std::chrono::nanoseconds session_idle_time(const SessionHandle& session) {
  auto lock = session.lock();
  // The smaller span belongs to the later event: input 10 s ago and output 3 s ago give 3 s idle.
  return std::min(since(session.state->last_activity), since(session.state->last_output));
}

bool session_run_pending(const SessionHandle& session) {
  auto lock = session.lock();
  return !session.state->shell_exited && session.state->run_unfinished();
}

bool session_is_disconnected(const SessionHandle& session) {
  auto lock = session.lock();
  const auto& s = *session.state;
  // The order decides the answer: an exit caused by a lost connection counts as a disconnection,
  // an ordinary exit does not even if the connection closes later, and only a shell still thought
  // to run is judged by its connection.
  if (s.channel_gone || s.exit_was_disconnect) return true;
  if (s.shell_exited) return false;
  return session.connection_closed();
}

bool session_has_exited(const SessionHandle& session) {
  auto lock = session.lock();
  return session.state->shell_exited;
}

std::string session_log_file_name(std::string_view id, const std::optional<std::string>& name) {
  if (name && !name->empty()) {
    bool plain = true;
    for (char c : *name) {
      // Explicit ASCII ranges do not depend on the locale. A name such as "a/b" fails the test, so
      // id "s1" gives "s1.log", while "db-1" gives "s1-db-1.log".
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.');
    }
    if (plain) return fmt::format("{}-{}.log", id, *name);
  }
  return fmt::format("{}.log", id);
}

ScreenSnapshot session_screen_text(const SessionHandle& session) {
  // One lock covers the whole snapshot, so size, cursor, state and text belong to the same moment.
  auto lock = session.lock();
  const auto& state = *session.state;
  ScreenSnapshot snap;
  snap.session = session.label();
  snap.rows = state.emulator.rows();
  snap.cols = state.emulator.cols();
  snap.cursor_row = state.emulator.cursor_row();
  snap.cursor_col = state.emulator.cursor_col();
  snap.alt_screen = state.emulator.alt_screen() || state.inline_tui;
  auto reading = judge_session_state(state, std::chrono::milliseconds(300));
  snap.state = reading.state;
  snap.prompt = reading.prompt;
  std::string rendered = render_screen_text(state.emulator);
  // A line of ours the shell has not read yet shows nothing: the screen ends where its echo begins.
  const auto echo = unanswered_own_echo(state);
  std::string kept;
  std::size_t start = 0;
  bool any = false;
  for (std::uint16_t row = 0; start < rendered.size(); ++row) {
    auto lf = rendered.find('\n', start);
    if (lf == std::string::npos) lf = rendered.size();
    std::string_view line = std::string_view(rendered).substr(start, lf - start);
    std::string cut;
    if (echo && row >= echo->row) {
      // With an echo at row 5, column 12, rows 0 to 4 stay whole, row 5 keeps its first 12
      // columns, and the loop ends at row 6.
      if (row > echo->row || echo->col == 0) break;
      cut = utf8::trim_end_space(state.emulator.row_text(row, 0, echo->col));
      line = cut;
    }
    if (line.find("__pelk_p") == std::string_view::npos) {
      // `any` is used rather than a test for empty `kept`, so that a blank first row still gets
      // its line break.
      if (any) kept += '\n';
      kept.append(line);
      any = true;
    }
    start = lf + 1;
  }
  snap.screen = mask_known_values(compress_screen_rows(kept), state.known_secrets);
  return snap;
}

SessionInfo session_info(const SessionHandle& session) {
  SessionInfo info;
  {
    auto lock = session.lock();
    const auto& state = *session.state;
    auto quiet = state.at_prompt() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(300);
    auto reading = judge_session_state(state, quiet);
    info.state = reading.state;
    // A shell that has exited keeps its own state; only one not known to have ended is shown as
    // disconnected.
    if (reading.state != SessionState::Exited && !state.shell_exited && session.connection_closed()) {
      info.state = SessionState::Disconnected;
    }
    if (reading.state == SessionState::WaitingInput && !state.emulator.alt_screen() && !state.inline_tui) {
      info.prompt = reading.prompt;
    }
    // Counts from the last activity alone, unlike session_idle_time, which also takes output into
    // account.
    info.idle_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since(state.last_activity)).count());
    if (!state.shell_exited && state.run_unfinished()) info.pending_run = state.pending_run->id;
    info.cmd = state.cmd;
    // small_mutex guards the size and the last command, and is taken inside the session lock; code
    // holding small_mutex must not then wait for the session lock.
    std::lock_guard guard(session.small_mutex);
    info.cols = session.cols;
    info.rows = session.rows;
    info.last = session.last_command;
  }
  info.id = session.id;
  info.name = session.name;
  info.host = session.host;
  info.created_at = session.created_at;
  info.transcript = session.transcript;
  info.owner = session.owner;
  info.persistent = session.persistent();
  return info;
}

}  // namespace pelk

#include "engine/session/transcript.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <sodium.h>

#include "core/text/redact.h"
#include "core/text/utf8.h"
#include "engine/session/input_echo.h"
#include "engine/session/marker.h"

namespace pelk {
namespace {

constexpr std::size_t kLookBack = 128;
constexpr std::size_t kLongLine = 65536;

std::int64_t parse_status(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return value;
}

std::size_t back_from(const std::string& text, std::size_t length, std::uint64_t by) {
  std::size_t start = by > length ? 0 : length - static_cast<std::size_t>(by);
  return utf8::floor_boundary(text, start);
}

void write_log(SessionOutputState& state, std::string_view text) {
  if (!state.log_file || text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), state.log_file.get());
  std::fflush(state.log_file.get());
}

// Where an offset lands once the `length` bytes at absolute offset `at` became `mask_length` bytes:
// an offset inside them (the part of a secret that came in an earlier block) moves to the mask's end.
std::uint64_t moved_offset(std::uint64_t offset, std::uint64_t at, std::uint64_t length, std::uint64_t mask_length) {
  if (offset <= at) return offset;
  if (offset >= at + length) return offset - length + mask_length;
  return at + mask_length;
}

// Every offset the state keeps into the transcript, through `moved_offset`.
void move_offsets(SessionOutputState& state, std::uint64_t at, std::uint64_t length, std::uint64_t mask_length) {
  auto move = [&](std::uint64_t& offset) { offset = moved_offset(offset, at, length, mask_length); };
  move(state.logged_to);
  move(state.last_input);
  move(state.expect_offset);
  move(state.tui_start);
  if (state.prompt_mark) move(state.prompt_mark->offset);
  if (state.last_answer) move(state.last_answer->offset);
  if (state.pending_answer) move(state.pending_answer->offset);
  if (state.pending_run) {
    move(state.pending_run->begin);
    move(state.pending_run->end);
  }
  for (auto& span : state.tui_spans) {
    move(span.start);
    move(span.end);
  }
  for (auto& [agent, read] : state.agent_reads) move(read.read_offset);
  for (auto* spans : {&state.echo_spans, &state.log_echo_spans}) {
    for (auto& span : *spans) {
      move(span.start);
      move(span.end);
    }
  }
  if (state.own_line) move(state.own_line->typed_at);
  move(state.input_echo.from);
  if (state.after_mark_from) move(*state.after_mark_from);
}

// How many bytes at the transcript's end may be the first bytes of a secret still coming: held back
// even from a forced flush, so the log never holds a piece of a secret.
std::size_t unfinished_secret_length(const SessionOutputState& state) {
  std::string_view t = state.transcript;
  std::size_t longest = 0;
  for (std::string_view secret : masking_order(state.known_secrets)) {
    for (std::size_t n = std::min(secret.size() - 1, t.size()); n > longest; --n) {
      if (t.ends_with(secret.substr(0, n))) {
        longest = n;
        break;
      }
    }
  }
  return longest;
}

// Replaces every known secret from `from` on by the mask text. The text before `from` was masked
// when it came; a secret whose first bytes came in an earlier block is masked whole, and the
// offsets that pointed into those bytes move to the mask's end. A secret that starts in the first
// bytes of a longer one still coming waits for the next block ("pass" may grow into "password1");
// readers mask what they show themselves.
void mask_known_secrets(SessionOutputState& state, std::size_t from) {
  auto& t = state.transcript;
  for (std::string_view secret : masking_order(state.known_secrets)) {
    const std::size_t open = t.size() - unfinished_secret_length(state);
    std::size_t at = t.find(secret, from);
    if (at == std::string::npos || at >= open) continue;
    std::string masked(t, 0, at);
    std::size_t last = at;
    while (at != std::string::npos && at < open) {
      masked.append(t, last, at - last);
      const std::uint64_t absolute = state.transcript_base + masked.size();
      masked += kSecretMask;
      move_offsets(state, absolute, secret.size(), kSecretMask.size());
      last = at + secret.size();
      at = t.find(secret, last);
    }
    masked.append(t, last);
    sodium_memzero(t.data(), t.size());
    t = std::move(masked);
  }
}

// The transcript's [from, to) (positions) without the stretches known to be echo of typed input (the
// prompts it was typed at stay).
std::string without_echo(const SessionOutputState& state, std::size_t from, std::size_t to) {
  std::vector<TextSpan> spans(state.log_echo_spans.begin(), state.log_echo_spans.end());
  std::sort(spans.begin(), spans.end(), [](const TextSpan& a, const TextSpan& b) { return a.start < b.start; });
  std::string out;
  std::size_t cursor = from;
  for (const auto& span : spans) {
    const std::size_t a = std::max(state.transcript_pos(span.start), cursor);
    const std::size_t b = std::min(state.transcript_pos(span.end), to);
    if (a >= b) continue;
    out.append(state.transcript, cursor, a - cursor);
    cursor = b;
  }
  if (cursor < to) out.append(state.transcript, cursor, to - cursor);
  return out;
}

}  // namespace

std::string mask_for_session_log(const SessionOutputState& state, std::string_view text) {
  return redact_secrets(mask_known_values(text, state.known_secrets));
}

void append_session_output(SessionOutputState& state, std::string_view text) {
  if (text.empty()) return;
  const std::size_t old_len = state.transcript.size();
  state.transcript.append(text);
  auto& t = state.transcript;

  mask_known_secrets(state, back_from(t, old_len, state.longest_secret));

  const std::size_t look = back_from(t, old_len, kLookBack);
  if (state.pending_run && !state.pending_run->begun) {
    auto& run = *state.pending_run;
    std::size_t at = t.find(run.begin_text, look);
    if (at != std::string::npos) {
      std::size_t after = at + run.begin_text.size();
      std::size_t lf = t.find('\n', after);
      // The marker line is the begin text alone (a CR may stand before the line feed).
      if (lf != std::string::npos && (lf == after || (lf == after + 1 && t[after] == '\r'))) {
        run.begun = true;
        run.begin = state.transcript_base + lf + 1;
      }
    }
  }

  if (!state.awaited_end_ids.empty()) {
    for (const auto& m : end_marker_pattern().find_all(std::string_view(t).substr(look))) {
      auto id = *m.group(std::string_view(t).substr(look), 1);
      auto found = std::find(state.awaited_end_ids.begin(), state.awaited_end_ids.end(), id);
      if (found == state.awaited_end_ids.end()) continue;
      state.awaited_end_ids.erase(found);
      auto status = parse_status(*m.group(std::string_view(t).substr(look), 2));
      std::uint64_t match_start = state.transcript_base + look + m.start();
      if (state.pending_run && state.pending_run->begun && !state.pending_run->ended &&
          state.pending_run->begin <= match_start) {
        state.pending_run->ended = true;
        state.pending_run->end = match_start;
        state.pending_run->exit_code = status;
        state.note_run_end(status, true);
        state.pending_notes.push_back(
            fmt::format("the nested shell exited (status {}); back in the shell it was started from", status));
      }
    }
  }

  if (state.pending_run && state.pending_run->begun && !state.pending_run->ended) {
    auto& run = *state.pending_run;
    std::uint64_t begin_pos = run.begin > state.transcript_base ? run.begin - state.transcript_base : 0;
    std::size_t from = std::max<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(begin_pos, t.size())), look);
    from = utf8::floor_boundary(t, from);
    if (auto m = run.end_pattern.find(t, from)) {
      run.ended = true;
      run.end = state.transcript_base + m->start();
      run.exit_code = parse_status(*m->group(t, 1));
      state.note_run_end(run.exit_code, true);
    }
  }

  flush_session_log(state, false, true);

  if (t.size() > kTranscriptLimit) {
    std::size_t cut = utf8::floor_boundary(t, t.size() - kTranscriptKeep);
    flush_session_log(state, true, false);
    t.erase(0, cut);
    state.transcript_base += cut;
  }
}

void flush_session_log(SessionOutputState& state, bool force, bool whole_lines) {
  const std::uint64_t end = state.transcript_end();
  std::uint64_t limit = end;
  const std::uint64_t held = force ? unfinished_secret_length(state) : state.longest_secret;
  limit = end > held ? end - held : 0;
  // The echo of typed input stays out of the log (its input notes and run lines say what was typed,
  // as it was typed; a terminal's echo of a long line repeats characters where the line wraps): text
  // that may still turn out to be echo waits, unless it piled up or the shell is gone.
  if (!state.shell_exited && !state.channel_gone) {
    if (auto open = undecided_echo_start(state); open && *open < limit && end - *open < kLongLine) limit = *open;
  }
  if (state.logged_to >= limit) return;
  std::size_t from = state.transcript_pos(state.logged_to);
  std::size_t to = state.transcript_pos(limit);
  if (to <= from) return;
  if (whole_lines) {
    std::size_t lf = state.transcript.rfind('\n', to - 1);
    if (lf != std::string::npos && lf >= from) {
      to = lf + 1;
    } else if (to - from < kLongLine) {
      return;
    }
  }
  if (state.log_file) write_log(state, redact_secrets(without_echo(state, from, to)));
  state.logged_to = state.transcript_base + to;
}

void write_session_log_note(SessionOutputState& state, std::string_view note) {
  flush_session_log(state, true, false);
  if (!state.log_file) return;
  std::string line = "\r\n\xEE\x80\x8F";
  line.append(mask_for_session_log(state, note));
  line += "\r\n";
  write_log(state, line);
}

}  // namespace pelk

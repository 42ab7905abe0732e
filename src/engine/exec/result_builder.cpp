/*
 * Turns the raw outcome of one remote command into the result shown to the caller: status fields,
 * two output previews, at most one hint and an execution state. Output arrives either already
 * processed by live captures or as raw bytes in memory, which are decoded, cleaned, masked and
 * truncated here. Both routes then feed the same hint selection, where a later, more serious
 * condition replaces an earlier one. The execution state is settled last, from the error and the
 * evidence that the command ended.
 */
#include "engine/exec/result_builder.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text/duration.h"
#include "core/text/encoding.h"
#include "core/text/redact.h"
#include "core/text/terminal_text.h"
#include "engine/exec/remote_command.h"

namespace pelk {
namespace {

constexpr std::string_view kKilled = "the remote process group was killed (verified)";
constexpr std::string_view kEnded = "the remote process group had already ended on its own (verified)";
constexpr std::string_view kNotKilled =
    "killing the remote processes could not be verified, they may still run (check with `pgrep -af ...`)";

// Holds one stream after decoding and masking, with the decoder's findings kept beside the text
// because the encoding note needs them later.
struct MemoryText {
  std::string text;
  std::optional<std::string> detected;
  bool utf16_mark_ignored = false;
};

// Masking runs last, on the decoded and cleaned text, so a secret is matched in the form the
// reader would see. Without a declared encoding the decoder gets nullopt and may report a detected
// label.
MemoryText memory_text(const std::string& bytes, const ExecResultInputs& in) {
  auto decoded = decode_output_bytes(bytes, in.encoding ? std::optional<std::string_view>(*in.encoding) : std::nullopt);
  return {mask_known_values(clean_terminal_text(decoded.text), in.secrets), std::move(decoded.detected_label),
          decoded.utf16_mark_ignored};
}

// Chooses the hint for a run that was neither timed out nor cancelled: a rejected password first,
// then the encoding note, then a missing password.
std::optional<std::string> sudo_hint(std::optional<std::uint32_t> exit_status, const std::string& stderr_text,
                                     const std::optional<std::string>& note, const std::string& host) {
  // An absent exit status compares unequal to 126, so a command ended by a signal never matches
  // here.
  if (exit_status == 126u && stderr_text.find(kWrongSudoPasswordMarker) != std::string::npos) {
    return fmt::format(
        "ask the user to store the right sudo password: `pelk host set-password {} --sudo` (the login password is "
        "used when none is stored)",
        host);
  }
  if (!note && (stderr_text.find("sudo: a password is required") != std::string::npos ||
                stderr_text.find("sudo: a terminal is required") != std::string::npos)) {
    return fmt::format(
        "sudo needs a password: ask the user and store it with `pelk host set-password {} --sudo` (or the login "
        "password is used by default)",
        host);
  }
  return note;
}

// A stream without a capture error reads as "complete", so the hint can name both streams when
// only one failed.
std::string stream_state(const Truncated& t) { return t.capture_error ? *t.capture_error : "complete"; }

}  // namespace

ExecResult build_exec_result(const ExecResultInputs& in, ExecOutcome outcome) {
  ExecResult r;
  r.host = in.host;
  if (outcome.exit_status) r.exit_code = static_cast<std::int64_t>(*outcome.exit_status);
  r.signal = outcome.signal;
  // A negative elapsed time is raised to 0 before the unsigned cast, which would otherwise wrap it
  // to a huge duration.
  r.duration_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               outcome.elapsed).count()));
  r.timed_out = outcome.timed_out;
  r.killed = outcome.killed;
  r.cancelled = outcome.cancelled;

  std::optional<std::string> detected;
  bool mark_ignored = false;
  std::string stderr_text;
  if (outcome.captures) {
    r.stdout_ = std::move(outcome.captures->out);
    r.stderr_ = std::move(outcome.captures->err);
    detected = outcome.captures->detected_encoding;
    mark_ignored = outcome.captures->utf16_mark_ignored;
    // The sudo prelude's line is in the captured standard error; a preview cut in the middle of it
    // only loses the hint.
    stderr_text = r.stderr_.text;
  } else {
    MemoryText out = memory_text(outcome.stdout_bytes, in);
    MemoryText err = memory_text(outcome.stderr_bytes, in);
    // When both streams were detected, standard output's label wins, since the note names just one
    // encoding.
    detected = out.detected ? out.detected : err.detected;
    mark_ignored = out.utf16_mark_ignored || err.utf16_mark_ignored;
    // Copied before err.text is moved into the truncation below; the sudo check therefore sees the
    // whole text, not the preview.
    stderr_text = err.text;
    r.stdout_ = truncate_and_save_output(std::move(out.text), in.max_output, in.data_dir, in.host + "-stdout");
    r.stderr_ = truncate_and_save_output(std::move(err.text), in.max_output, in.data_dir, in.host + "-stderr");
  }

  std::optional<std::string> note;
  if (detected) {
    note = fmt::format("output was not UTF-8 and was decoded as {0}; `pelk host edit {1} --encoding {0}` makes this "
                       "explicit",
                       *detected, in.host);
  } else if (mark_ignored) {
    note = fmt::format("output began with a UTF-16 byte-order mark but does not read as UTF-16; its bytes were kept "
                       "(U+FFFD for invalid ones). If the host writes UTF-16: `pelk host edit {} --encoding utf-16le`",
                       in.host);
  }
  if (outcome.timed_out || outcome.cancelled) {
    // A verified kill takes precedence over a group that ended by itself; with neither flag set,
    // the hint warns that processes may remain.
    std::string_view report = outcome.killed ? kKilled : outcome.ended_before_kill ? kEnded : kNotKilled;
    if (outcome.cancelled) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(outcome.elapsed).count();
      r.hint = fmt::format("cancelled after {}s; {}", std::max<std::int64_t>(0, secs), report);
    } else {
      // A limit under a second is told in milliseconds, as session waits tell theirs: never "0s".
      const auto limit = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(in.timeout_ms, std::numeric_limits<std::int64_t>::max())));
      r.hint = fmt::format("stopped after {}; {}. For long work use `pelk job start {} -- <cmd>` then `pelk job wait`",
                           wait_limit_text(limit), report, in.host);
    }
  } else {
    r.hint = sudo_hint(outcome.exit_status, stderr_text, note, in.host);
  }
  // Incomplete output replaces whichever hint was chosen above, including a timeout or
  // cancellation, though the flags set earlier still record those.
  if (r.stdout_.capture_error || r.stderr_.capture_error) {
    r.hint = fmt::format("output is incomplete: stdout={} stderr={}", stream_state(r.stdout_), stream_state(r.stderr_));
  }

  // A timeout whose kill was not verified, with no exit status or signal, leaves this false and
  // the state unknown. An error also gives unknown, even beside an exit status.
  bool ended = outcome.exit_status || outcome.signal || outcome.killed || outcome.ended_before_kill;
  r.execution_state = !outcome.error && ended ? kExecCompleted : kExecUnknown;
  r.error = std::move(outcome.error);
  return r;
}

}  // namespace pelk

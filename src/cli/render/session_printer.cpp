/*
 * Decodes a session call's result into an Observation and derives from it both the text to print
 * and the process exit code. The text view is built in a fixed order: body, footer, then the
 * optional current line, events, truncation note and hint. The exit code comes from the same
 * record and does not depend on the output mode.
 */
#include "cli/render/session_printer.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/protocol/session_records.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"

namespace pelk {

namespace {

// The order of the tests decides: an ended or lost session wins over a completed command, and that
// over a full-screen program. Only then does the plain state count.
std::string_view state_label(const Observation& o) {
  if (o.state == SessionState::Exited) return "exited";
  if (o.state == SessionState::Disconnected) return "disconnected";
  if (o.completed) return "done";
  if (o.alt_screen) return "tui";
  switch (o.state) {
    case SessionState::WaitingInput: return "waiting";
    case SessionState::Quiet: return "quiet";
    default: return "running";
  }
}

// The first rule that applies wins, so a known code of a finished command is returned even when
// the connection has since dropped or the call timed out.
int exit_code_of(const Observation& o, bool expect_completion) {
  if (o.exit_code && (o.completed || o.state == SessionState::Exited)) {
    // Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*o.exit_code));
  }
  if (o.state == SessionState::Disconnected) return 69;
  if (o.timed_out) return 124;
  if (o.completed) return 0;
  // A full-screen program or a REPL is ready for input, so this is 0 even when completion was
  // expected; the test must stay ahead of the next one.
  if (o.alt_screen || o.prompt == PromptKind::Repl) return 0;
  if (expect_completion || o.unfinished) return 124;
  return 0;
}

// Ordinary output is kept as it is, plus a line feed if it lacks one, so that the footer starts on
// its own line. For a full-screen program trailing blanks are trimmed and the screen, or a note
// that it has not changed, follows.
void append_body(std::string& out, const Observation& o) {
  if (!o.alt_screen) {
    out += o.output;
    if (!o.output.empty() && !o.output.ends_with('\n')) out += '\n';
    return;
  }
  std::string_view output = utf8::trim_end_space(o.output);
  if (!output.empty()) {
    out += output;
    out += '\n';
  }
  if (o.screen) {
    out += fmt::format("--- screen ---\n{}\n--------------\n", utf8::trim_end_space(*o.screen));
  } else if (o.screen_unchanged) {
    out += "--- screen unchanged ---\n";
  }
}

void append_footer(std::string& out, const Observation& o) {
  out += fmt::format("[pelk {} {}", o.session, state_label(o));
  if (o.busy) out += " busy";
  if (o.timed_out) out += " timeout";
  if (o.exit_code) out += fmt::format(" exit={}", *o.exit_code);
  // The prompt kind is shown only while the session really waits at it, not beside "done" or
  // "tui".
  if (o.prompt && o.state == SessionState::WaitingInput && !o.alt_screen && !o.completed) {
    out += fmt::format(" prompt={}", prompt_kind_name(*o.prompt));
  }
  out += "]\n";
}

// The line the prompt was judged on, when the output does not already end with it and it is not the
// shell's own prompt.
bool shows_current_line(const Observation& o) {
  if (o.state != SessionState::WaitingInput && o.state != SessionState::Quiet) return false;
  if (o.current_line.empty() || o.prompt == PromptKind::Shell || o.alt_screen) return false;
  // Output that already ends with the line would otherwise show it twice.
  return !utf8::trim_end_space(o.output).ends_with(o.current_line);
}

std::string text_view(const Observation& o) {
  std::string out;
  append_body(out, o);
  append_footer(out, o);
  // The line the terminal shows: one row, whatever the host put in it.
  if (shows_current_line(o)) out += fmt::format("[line] {}\n", escape_controls(o.current_line));
  for (const auto& event : o.events) out += fmt::format("[event] {}\n", event);
  if (o.truncated_output_path) out += fmt::format("[truncated; full output: {}]\n", *o.truncated_output_path);
  if (o.hint) out += fmt::format("[hint] {}\n", *o.hint);
  return out;
}

}  // namespace

Result<ObservationOutput> render_observation(const JsonValue& result, bool json, bool expect_completion) {
  // Decoding comes first in JSON mode too, because the exit code needs the record and a malformed
  // result must fail alike in both modes.
  auto observation = decode_result<Observation>(result);
  if (!observation) return fail(observation.error());
  ObservationOutput out;
  out.text = json ? json_to_compact_text(result) + "\n" : text_view(*observation);
  out.exit_code = exit_code_of(*observation, expect_completion);
  return out;
}

Result<int> print_observation(bool json, const JsonValue& result, bool expect_completion) {
  auto out = render_observation(result, json, expect_completion);
  if (!out) return fail(out.error());
  std::fwrite(out->text.data(), 1, out->text.size(), stdout);
  std::fflush(stdout);
  return out->exit_code;
}

}  // namespace pelk

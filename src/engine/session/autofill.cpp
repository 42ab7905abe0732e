#include "engine/session/autofill.h"

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "engine/session/input_echo.h"
#include "engine/session/observation.h"
#include "engine/session/own_line.h"
#include "engine/session/prompt.h"

namespace pelk {
namespace {

// How much of a prompt's end must be found in what the run printed (escapes may split the rest).
constexpr std::size_t kPromptTailBytes = 8;

bool rejected(std::string_view shown) {
  const std::string text = ascii_lower(shown);
  return text.find("try again") != std::string::npos || text.find("incorrect password") != std::string::npos ||
         text.find("authentication failure") != std::string::npos;
}

// Whether the run's command has printed the end of `line` since its begin marker. Until it has,
// the line is not its prompt: a command that is slow to start (a DEBUG trap, a loaded machine)
// leaves the shell's echo of the run's own line, which holds the command's prompt text, as the
// current line after the marker, and an answer typed then would be read by the shell afterwards.
bool printed_since_begin(const SessionOutputState& state, const ScreenLine& line) {
  std::string_view text = utf8::trim_end_space(line.text);
  if (text.size() > kPromptTailBytes) text.remove_prefix(text.size() - kPromptTailBytes);
  std::string_view out = std::string_view(state.transcript).substr(state.transcript_pos(state.pending_run->begin));
  return out.find(text) != std::string_view::npos;
}

// Whether what the screen shows now may be a program's prompt. The shell idle at the prompt its hook
// reported is not one (an answer would run as a command), and neither is the echo of a typed line: a
// run's marked line (it holds the command's own text, so a prompt text printed by the command is in it
// too) until its begin marker, the prompt hook line until the next prompt, an agent's line while its
// echo arrives, and any row above the one where the output of the latest input begins.
bool program_may_prompt(const SessionOutputState& state, const ScreenLine& line) {
  if (state.at_prompt()) return false;
  if (state.pending_run && !state.pending_run->begun) return false;
  if (state.pending_run && !state.pending_run->ended && !printed_since_begin(state, line)) return false;
  if (state.own_line && state.own_line->until_mark) return false;
  if (echo_on_screen(state)) return false;
  // An input row below the cursor means the screen was cleared or redrawn since: then every row counts.
  if (!state.emulator.alt_screen() && state.input_row && line.row < *state.input_row &&
      *state.input_row <= cursor_row_id(state.emulator)) {
    return false;
  }
  return true;
}

// A shell's or an interpreter's own prompt reads what is typed there as a command: an answer would run,
// and bring the same prompt back to be answered again. A shell the session's hook never reached (one
// started inside the session, or on another host) shows no mark; its prompt reads as one.
bool is_command_prompt(std::optional<PromptKind> kind) {
  return kind == PromptKind::Shell || kind == PromptKind::Repl;
}

// Whether the responder at `rule` waits for a line that reads as a prompt. Until the hook first
// reports, the shell's prompt has no mark and whatever the login prints is the shell's. After the
// rule's own answer, until the next input, what follows is what the answer brought (its echo, what
// read it printed back, the next prompt of whatever read it): a program that asks again shows a
// prompt, while a shell that ran the answer as a command shows its reply and its own prompt, which
// an unknown prompt text cannot be told from.
bool held_back(const SessionOutputState& state, std::size_t rule) {
  if (!state.prompt_mark_seen) return true;
  auto answered = state.rule_answered_at_input.find(rule);
  return answered != state.rule_answered_at_input.end() && answered->second == state.inputs_typed;
}

}  // namespace

bool is_answered_prompt(const SessionOutputState& state, const ScreenLine& line) {
  // An answer waiting for the output to pause is as good as given: no output came since.
  if (state.pending_answer && state.pending_answer->offset == state.transcript_end()) return true;
  if (!state.last_answer) return false;
  const auto& answered = *state.last_answer;
  std::string_view after = std::string_view(state.transcript).substr(state.transcript_pos(answered.offset));
  if (after.find('\n') == std::string_view::npos) return true;
  // The answered row seen again, wherever it stands now: hidden lines taken off the screen move the
  // rows below them, so its row number is no proof. A new prompt of the same text is printed anew.
  std::string_view text = utf8::trim_end_space(line.text);
  return text.starts_with(answered.line) && after.find(answered.line) == std::string_view::npos;
}

namespace {

// The answer the line at the cursor calls for now, if any (not yet given). A rejected stored sudo
// password is noticed here, at the first block that shows it.
std::optional<SessionOutputState::PendingAnswer> find_answer(SessionOutputState& state) {
  ScreenLine prompt = cursor_line(state);
  std::string line(utf8::trim_end_space(prompt.text));
  if (line.empty()) return std::nullopt;
  if (state.last_answer) {
    const auto& answered = *state.last_answer;
    std::string_view after = std::string_view(state.transcript).substr(state.transcript_pos(answered.offset));
    // Until its answer brings a line feed, the answered prompt is still the last line.
    if (after.find('\n') == std::string_view::npos) return std::nullopt;
    if (answered.kind == "sudo" && !state.autofill_disabled && rejected(std::string(after))) {
      state.autofill_disabled = true;
      state.pending_notes.emplace_back("stored sudo password was rejected; auto-fill disabled for this session");
      return std::nullopt;
    }
    if (is_answered_prompt(state, prompt)) return std::nullopt;
  }
  if (!program_may_prompt(state, prompt)) return std::nullopt;
  const std::uint64_t end = state.transcript_end();
  if (!state.autofill_disabled && state.sudo_password && is_sudo_password_prompt(line, state.sudo_typed)) {
    return SessionOutputState::PendingAnswer{end, "sudo", line, prompt.row, *state.sudo_password + "\r",
                                             "sudo password auto-filled", std::nullopt};
  }
  const std::optional<PromptKind> kind = classify_prompt_line(line);
  if (is_command_prompt(kind)) return std::nullopt;
  for (std::size_t i = 0; i < state.responders.size(); ++i) {
    const auto& rule = state.responders[i];
    if (!rule.pattern.find(line)) continue;
    if (!kind && held_back(state, i)) return std::nullopt;
    return SessionOutputState::PendingAnswer{
        end, "rule", line, prompt.row, rule.enter ? rule.reply + "\r" : rule.reply,
        fmt::format("auto-responded to prompt matching {}", debug_quoted(rule.pattern_text)), i};
  }
  return std::nullopt;
}

}  // namespace

bool answer_prompt(SessionOutputState& state) {
  state.pending_answer = find_answer(state);
  return state.pending_answer.has_value();
}

std::optional<std::string> take_settled_answer(SessionOutputState& state, std::uint64_t armed_at) {
  if (!state.pending_answer || state.pending_answer->offset != armed_at || state.transcript_end() != armed_at) {
    return std::nullopt;
  }
  SessionOutputState::PendingAnswer answer = std::move(*state.pending_answer);
  state.pending_answer.reset();
  state.last_answer = SessionOutputState::Answer{answer.offset, answer.kind, answer.line, answer.row};
  if (answer.kind == "sudo") state.sudo_typed = false;
  if (answer.rule) state.rule_answered_at_input[*answer.rule] = state.inputs_typed;
  state.pending_notes.push_back(std::move(answer.note));
  return std::move(answer.bytes);
}

}  // namespace pelk

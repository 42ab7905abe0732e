#include "engine/session/autofill.h"

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "engine/session/observation.h"
#include "engine/session/prompt.h"
#include "engine/session/readers.h"

namespace pelk {
namespace {

bool rejected(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find("try again") != std::string::npos || text.find("incorrect password") != std::string::npos ||
         text.find("authentication failure") != std::string::npos;
}

}  // namespace

std::optional<std::string> answer_prompt(SessionOutputState& state) {
  ScreenLine prompt = session_prompt_line(state);
  std::string line(utf8::trim_end_space(prompt.text));
  if (line.empty()) return std::nullopt;
  if (state.last_answer) {
    const auto& answered = *state.last_answer;
    std::size_t pos = state.transcript_pos(answered.offset);
    std::string_view after = std::string_view(state.transcript).substr(pos);
    if (after.find('\n') == std::string_view::npos) return std::nullopt;
    if (answered.kind == "sudo" && !state.autofill_disabled && rejected(std::string(after))) {
      state.autofill_disabled = true;
      state.pending_notes.emplace_back("stored sudo password was rejected; auto-fill disabled for this session");
      return std::nullopt;
    }
    // The line feed may be the answer's own echo: the cursor then sits on a blank row below the
    // answered prompt, which is still the line looked at. It is the same occurrence while it is the
    // same row, still starts with the answered text, and that text was not printed again since.
    if (prompt.row == answered.row && line.starts_with(answered.line) &&
        after.find(answered.line) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  const std::uint64_t end = state.transcript_end();
  if (!state.autofill_disabled && state.sudo_password && is_sudo_password_prompt(line, state.sudo_typed)) {
    state.last_answer = SessionOutputState::Answer{end, "sudo", line, prompt.row};
    state.sudo_typed = false;
    state.pending_notes.emplace_back("sudo password auto-filled");
    return *state.sudo_password + "\r";
  }
  for (const auto& rule : state.responders) {
    if (!rule.pattern.find(line)) continue;
    state.last_answer = SessionOutputState::Answer{end, "rule", line, prompt.row};
    state.pending_notes.push_back(
        fmt::format("auto-responded to prompt matching {}", debug_quoted(rule.pattern_text)));
    return rule.enter ? rule.reply + "\r" : rule.reply;
  }
  return std::nullopt;
}

}  // namespace pelk

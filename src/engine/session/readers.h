// The read side of a session, called with the session lock held: each agent's unread output (the
// echo of typed lines, marker lines and full-screen stretches left out), the live screen of the
// pending command, the cursor's line, scrollback rows, and the judgement of the session's state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/enums.h"
#include "engine/session/output_state.h"

namespace pelk {

struct AgentOutput {
  std::optional<std::int64_t> exit_code;
  std::string text;
  bool finished = false;
};

struct StateReading {
  SessionState state = SessionState::Running;
  std::optional<PromptKind> prompt;
  std::string current_line;
};

// The transcript in [from, to), without the echo of typed input.
std::string text_without_echo(const SessionOutputState& state, std::uint64_t from, std::uint64_t to);

AgentReadState& agent_read_record(SessionOutputState& state, const std::string& agent);
AgentOutput read_agent_output(SessionOutputState& state, const std::string& agent);
std::string run_screen_text(const SessionOutputState& state);
std::string session_current_line(const SessionOutputState& state);
// The current line (as above) and its row, counted from the session's first row: rows that
// scrolled off count, so a row keeps its number while the screen scrolls.
struct ScreenLine {
  std::string text;
  std::uint64_t row = 0;
};
ScreenLine session_prompt_line(const SessionOutputState& state);
// The same line as if the cursor stood at screen `row`, `col`: the text left of it, else the row above.
ScreenLine screen_line_before(const SessionOutputState& state, std::uint16_t row, std::uint16_t col);
// The text left of the cursor on its own row, never a row above: the only text a program can be
// waiting behind. A whole line printed above the cursor is output, even when it reads like a prompt.
ScreenLine cursor_line(const SessionOutputState& state);
std::vector<std::string> scrollback_rows(const SessionOutputState& state, std::size_t n);
StateReading judge_session_state(const SessionOutputState& state, std::chrono::milliseconds quiet);

}  // namespace pelk

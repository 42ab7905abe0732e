// `session expect`: waits until a regular expression matches the output since the last input (or
// the last match) and answers with the output up to the match and its groups; gives up early when
// the shell sits idle at its prompt.
#include <fmt/format.h>

#include "core/text/duration.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/session/input_echo.h"
#include "engine/session/marker.h"
#include "engine/session/observation.h"
#include "engine/session/readers.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"

namespace pelk {
namespace {

// Marker lines turned into blanks of the same length, so positions in the text still hold.
std::string blank_marker_lines(std::string text) {
  if (text.find("__PELK_") == std::string::npos) return text;
  for (const auto& m : marker_line_pattern().find_all(text)) {
    for (std::size_t i = m.start(); i < m.end(); ++i) {
      if (text[i] != '\n') text[i] = ' ';
    }
  }
  return text;
}

struct OutputMatch {
  std::uint64_t from = 0;  // where the search began
  std::uint64_t end = 0;   // just after the raw bytes that complete the match
  std::vector<std::optional<std::string>> groups;
};

// The leftmost match in the output since the last input or match, as the terminal shows it. The echo
// of typed input is no output: a run's output starts after its begin marker, and stretches of echo
// split the output into parts searched one by one (an echo ends a line).
std::optional<OutputMatch> search_output(const SessionOutputState& s, const Regex& pattern) {
  std::uint64_t from = std::max({s.last_input, s.expect_offset, s.transcript_base});
  if (const auto& run = s.pending_run) {
    if (!run->begun) return std::nullopt;
    from = std::max(from, run->begin);
  }
  from = skip_input_echo(s, from);
  const std::uint64_t end = s.transcript_end();
  std::vector<TextSpan> parts;
  std::uint64_t cursor = from;
  for (const auto& echo : echo_in_range(s, from, end)) {
    if (echo.start > cursor) parts.push_back({cursor, echo.start});
    cursor = std::max(cursor, echo.end);
  }
  if (cursor < end) parts.push_back({cursor, end});
  for (const auto& part : parts) {
    std::size_t a = s.transcript_pos(part.start), b = s.transcript_pos(part.end);
    std::string_view raw = std::string_view(s.transcript).substr(a, b - a);
    std::string searched = blank_marker_lines(apply_terminal_line_edits(raw));
    auto m = pattern.find(searched);
    if (!m) continue;
    OutputMatch found{from, part.start + raw_offset_for_rendered_len(raw, m->end()), {}};
    for (std::size_t i = 0; i < m->groups.size(); ++i) {
      auto g = m->group(searched, i);
      found.groups.push_back(g ? std::optional<std::string>(std::string(*g)) : std::nullopt);
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<ExpectOutcome>> session_expect(SessionHandle& session, std::string agent, std::string pattern,
                                                      Millis timeout) {
  auto compiled = Regex::compile(pattern);
  if (!compiled) co_return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", compiled.error().message));
  auto pending41 = acquire_session_turn(session, agent, "expect " + pattern, timeout);
  auto turn = co_await std::move(pending41);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  touch_session_activity(session);
  auto started = SessionClock::now();
  auto deadline = started + timeout;
  for (;;) {
    auto seen = session.output_notify.generation();
    {
      auto lock = session.lock();
      auto& s = *session.state;
      if (auto found = search_output(s, *compiled)) {
        std::uint64_t match_end = found->end;
        std::uint64_t from = found->from;
        auto& rec = agent_read_record(s, agent);
        std::uint64_t out_start = std::min(std::max(rec.read_offset, from), match_end);
        std::string output = apply_terminal_line_edits(text_without_echo(s, out_start, match_end));
        if (output.find("__PELK_") != std::string::npos) {
          output = marker_line_pattern().replace_all(output,
                                                     [](std::string_view, const RegexMatch&) { return std::string(); });
        }
        s.expect_offset = match_end;
        rec.read_offset = std::max(rec.read_offset, match_end);
        ExpectOutcome outcome;
        outcome.observation = build_observation(session, s, agent, std::move(output), Millis(300), std::nullopt, false);
        outcome.groups = std::move(found->groups);
        co_return outcome;
      }
      bool idle = false;
      if (SessionClock::now() - started >= Millis(1500) && !s.pending_run) {
        if (s.prompt_mark_seen) {
          // A line typed ahead is taken by the shell only once its prompt is drawn, after the mark:
          // while one may come, the prompt counts as idle after a quiet moment only.
          idle = !s.input_since_mark && queued_lines_settled(s, Millis(1500));
        } else {
          auto reading = judge_session_state(s, Millis(1500));
          idle = reading.state == SessionState::WaitingInput && reading.prompt == PromptKind::Shell;
        }
      }
      if (s.shell_exited || s.channel_gone || idle || SessionClock::now() >= deadline) {
        auto out = read_agent_output(s, agent);
        ExpectOutcome outcome;
        outcome.observation =
            build_observation(session, s, agent, std::move(out.text), Millis(300), out.exit_code, out.finished);
        if (idle) {
          outcome.observation.hint = fmt::format(
              "pattern {} not found since the last input, and the shell is idle at its prompt", debug_quoted(pattern));
        } else {
          outcome.observation.hint = fmt::format("pattern {} not seen within {}{}", debug_quoted(pattern),
                                                 wait_limit_text(timeout), s.shell_exited ? " (session ended)" : "");
        }
        co_return outcome;
      }
    }
    auto until = std::min(deadline, SessionClock::now() + Millis(250));
    co_await session.output_notify.wait(seen, until);
  }
}

}  // namespace pelk

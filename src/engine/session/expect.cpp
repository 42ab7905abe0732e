// `session expect`: waits until a regular expression matches the output since the last input (or
// the last match) and answers with the output up to the match and its groups; gives up early when
// the shell sits idle at its prompt.
#include <fmt/format.h>

#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/session/observation.h"
#include "engine/session/readers.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"

namespace pelk {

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
      std::uint64_t from = std::max({s.last_input, s.expect_offset, s.transcript_base});
      std::string_view raw = std::string_view(s.transcript).substr(s.transcript_pos(from));
      std::string searched = apply_terminal_line_edits(raw);
      if (auto m = compiled->find(searched)) {
        std::uint64_t match_end = from + raw_offset_for_rendered_len(raw, m->end());
        auto& rec = agent_read_record(s, agent);
        std::uint64_t out_start = std::min(std::max(rec.read_offset, from), match_end);
        std::size_t a = s.transcript_pos(out_start), b = s.transcript_pos(match_end);
        std::string output = apply_terminal_line_edits(std::string_view(s.transcript).substr(a, b - a));
        s.expect_offset = match_end;
        rec.read_offset = std::max(rec.read_offset, match_end);
        ExpectOutcome outcome;
        std::vector<std::optional<std::string>> groups;
        for (std::size_t i = 0; i < m->groups.size(); ++i) {
          auto g = m->group(searched, i);
          groups.push_back(g ? std::optional<std::string>(std::string(*g)) : std::nullopt);
        }
        outcome.observation = build_observation(session, s, agent, std::move(output), Millis(300), std::nullopt, false);
        outcome.groups = std::move(groups);
        co_return outcome;
      }
      bool idle = false;
      if (SessionClock::now() - started >= Millis(1500) && !s.pending_run) {
        if (s.prompt_mark_seen) {
          idle = !s.input_since_mark;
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
          outcome.observation.hint = fmt::format("pattern {} not seen within {}s{}", debug_quoted(pattern),
                                                 timeout.count() / 1000, s.shell_exited ? " (session ended)" : "");
        }
        co_return outcome;
      }
    }
    auto until = std::min(deadline, SessionClock::now() + Millis(250));
    co_await session.output_notify.wait(seen, until);
  }
}

}  // namespace pelk

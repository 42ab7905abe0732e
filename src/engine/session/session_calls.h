// The session calls: opening a PTY login shell with its prompt hook, the reader task that feeds every
// channel message through the output pipeline, input, resize, detach and end, and the calls agents
// make (run between markers, send text and keys, read or wait, expect a pattern), each answering
// with an Observation. Waits never fail on a time-out: it is reported in the Observation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/request.h"
#include "core/protocol/request_audit.h"
#include "core/protocol/session_records.h"
#include "engine/session/handle.h"

namespace pelk {

using Millis = std::chrono::milliseconds;

// How long after the prompt hook line was typed, or after the shell last printed, the session waits for
// the hook's first report (open and the first input): a shell the hook does not fit never reports.
inline constexpr Millis kHookReportLimit{20000};
// The longest that wait goes on while the shell keeps printing.
inline constexpr Millis kHookReportCap{60000};

// Output of a command run on its own channel without a terminal (standard output only).
struct SideOutput {
  std::string output;
  std::optional<std::uint32_t> exit_status;
};
// TIMEOUT "remote command timed out: {command}" when the limit passes first.
asio::awaitable<Result<SideOutput>> run_side_command(PooledConnectionPtr conn, std::string command, Millis limit);

// What session open needs besides the request.
struct SessionOpenContext {
  asio::any_io_executor executor;  // where the reader task runs (not a request's strand)
  std::filesystem::path data_dir;
  std::string owner;
  std::uint16_t default_cols = 200;
  std::uint16_t default_rows = 50;
  std::uint64_t output_limit = 16000;
  std::vector<std::string> known_secrets;
  std::optional<std::string> sudo_password;
  std::vector<ResponderRule> responders;  // replies already expanded
};

// The parts of a session that open and reattach both fill in before the reader starts.
struct SessionStart {
  ssh::Channel channel;
  PooledConnectionPtr connection;
  std::string id;
  std::optional<std::string> name;
  std::string host;
  std::string owner;
  std::string created_at;
  std::string transcript;
  std::filesystem::path data_dir;
  std::uint16_t cols = 200;
  std::uint16_t rows = 50;
  std::optional<std::string> encoding;
  std::vector<ResponderRule> responders;  // replies already expanded
  std::vector<std::string> busy_patterns;
  std::vector<std::string> known_secrets;
  std::optional<std::string> sudo_password;  // none when auto-fill is off
  std::uint64_t output_limit = 16000;
  std::optional<PersistRec> persist_record;  // a session held by tmux
  std::optional<std::string> initial_screen;  // painted before the reader starts (a reattached pane)
  std::optional<bool> initial_idle;
  asio::any_io_executor executor;
};
// Builds the session's state and handle and starts its reader task. REMOTE when the tmux size line
// cannot be written; USAGE "invalid regex: {}" for a responder or busy pattern.
asio::awaitable<Result<SessionPtr>> start_session(SessionStart start);

// A tmux session taken over by a new control-mode client: every other control client is detached
// first. NOT_FOUND "tmux session {} no longer exists on {}" when it is gone.
struct TmuxAttachment {
  ssh::Channel channel;
  std::optional<std::string> restore;
  bool pane_at_shell = false;
};
asio::awaitable<Result<TmuxAttachment>> tmux_pane_check(PooledConnectionPtr conn, const PersistRec& record);
// Kills the tmux session of a stored record and drops the record (kept when the kill could not run).
asio::awaitable<Result<void>> close_persistent_session(PooledConnectionPtr conn, PersistRec record,
                                                       std::filesystem::path data_dir);

asio::awaitable<Result<SessionPtr>> session_open(PooledConnectionPtr conn, OpenParams params, SessionOpenContext ctx);

asio::awaitable<Result<void>> write_session_bytes(const SessionHandle& session, std::string bytes);
// Notes an Enter, then writes; takes no turn.
asio::awaitable<Result<void>> session_write(const SessionHandle& session, std::string bytes);
// Writes a line the session types for itself (the prompt hook, the locale line): its echo leaves the
// screen when the shell's next prompt comes, and agents never get it as output.
asio::awaitable<Result<void>> session_type_own_line(const SessionHandle& session, std::string line);
asio::awaitable<Result<void>> session_resize(SessionHandle& session, std::uint16_t cols, std::uint16_t rows);
// When a session stops waiting for its prompt hook's first report: kHookReportLimit after the hook line
// was typed or after the shell last printed, whichever is later, and kHookReportCap after the typing at
// the latest (a shell the hook does not fit never reports).
SessionClock::time_point hook_report_deadline(const SessionOutputState& state);
// Until the prompt hook reports its first prompt, the shell ends, hook_report_deadline passes or
// `not_after` comes.
asio::awaitable<void> wait_for_hook_report(const SessionHandle& session,
                                           SessionClock::time_point not_after = SessionClock::time_point::max());
asio::awaitable<void> session_detach(SessionHandle& session);
asio::awaitable<void> end_session(SessionHandle& session);

// Holds the session's turn while alive.
struct TurnGuard {
  async::MutexGuard permit;
};
asio::awaitable<Result<TurnGuard>> acquire_session_turn(SessionHandle& session, std::string agent,
                                                        std::string description, Millis limit);
// Replaces what the turn's holder is said to be doing (a busy message quotes it): a send knows what
// it types, a password withheld, only once it holds the turn.
void describe_turn(SessionHandle& session, std::string_view description);

// Until the shell has read the lines typed before it drew its prompt (or stopped being watched for
// them), the shell goes, or `max_wait` passes.
asio::awaitable<void> wait_for_queued_lines(const SessionHandle& session, Millis max_wait);
asio::awaitable<void> wait_for_quiet(const SessionHandle& session, Millis quiet, Millis max_wait, std::uint64_t start,
                                     bool require_new_output);
// Until the typed run ends, needs input, times out or the shell goes. `never_started`, when given, is set
// if the shell went before it began the run's line (the line was never run).
asio::awaitable<Observation> wait_for_command(const SessionHandle& session, std::string agent, Millis timeout,
                                              SessionClock::time_point sent_at, bool* never_started = nullptr);
asio::awaitable<Result<bool>> wait_for_screen_condition(const SessionHandle& session, Millis max_wait, WaitSpec spec,
                                                        std::uint64_t start, bool check_initial);
asio::awaitable<Result<Observation>> session_wait_completion(SessionHandle& session, Millis wait, Millis timeout,
                                                             std::string agent, WaitSpec spec,
                                                             bool quiet_needs_new_output);

asio::awaitable<Result<Observation>> session_run(SessionHandle& session, std::string agent, std::string command,
                                                 Millis limit);
// What an agent sends, as it gave it; `pieces` are the bytes typed for it.
struct SentInput {
  std::optional<std::string> text;
  bool paste = false;
  std::optional<std::string> keys;
  bool enter = false;
};
// Once the send holds the turn and before anything is typed, the session describes the input
// (describe_session_input: a password withheld, secrets masked) on the state it is typed into. That
// description, never the input itself, is what the turn's holder, the last command and the log's
// input note say; the audit trail's account, judged at the same moment (audit_session_input), is
// handed out in `audited`, also when the send fails after it was judged.
asio::awaitable<Result<Observation>> session_send(SessionHandle& session, Millis wait, Millis timeout,
                                                  std::string agent, std::vector<std::string> pieces, WaitSpec spec,
                                                  std::optional<std::string> if_prompt, SentInput sent,
                                                  std::optional<AuditFields>& audited);
// A send refused for having nothing to type still leaves its description (empty, as nothing was
// asked) as the session's last command and in its log. Input refused for any other reason (an
// unknown key, a prompt guard) is never noted: it would read as typed.
void note_nothing_sent(SessionHandle& session, const SentInput& sent);

struct ExpectOutcome {
  Observation observation;
  std::optional<std::vector<std::optional<std::string>>> groups;  // present when the pattern matched
};
asio::awaitable<Result<ExpectOutcome>> session_expect(SessionHandle& session, std::string agent, std::string pattern,
                                                      Millis timeout);

}  // namespace pelk

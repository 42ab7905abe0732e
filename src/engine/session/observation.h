// How a session's condition becomes one agent's answer: the Observation with its state and the
// evidence for it, new output, the live screen of a full-screen program, notes and at most one hint
// per kind and agent; and the small texts of the same decisions (run refusals, time-out hints, the
// errors of sessions that ended or lost their connection).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/protocol/request.h"
#include "core/protocol/session_records.h"
#include "engine/session/handle.h"

namespace pelk {

// Called with the session lock held (`state` is the locked state of `session`).
Observation build_observation(const SessionHandle& session, SessionOutputState& state, const std::string& agent,
                              std::string output, std::chrono::milliseconds quiet,
                              std::optional<std::int64_t> exit_code, bool completed);

// A completed command whose prompt the hook has reported leaves the shell waiting at that prompt,
// however short the silence since (the prompt usually comes in the same block as the command's end).
void settle_completed_state(const SessionOutputState& state, Observation& obs);

// Sets `timed_out` and the hint "{why} within {limit} (exit 124). `session wait {label}` keeps waiting",
// the limit as wait_limit_text gives it.
void mark_wait_timed_out(const SessionHandle& session, Observation& obs, const WaitSpec& spec,
                         std::chrono::milliseconds limit);

// Why `session run` must not type now: (message, hint), or none.
std::optional<std::pair<std::string, std::string>> session_run_refusal(const SessionHandle& session,
                                                                       const SessionOutputState& state, bool waiting,
                                                                       std::optional<PromptKind> prompt,
                                                                       bool run_unfinished);

// CONNECT for a lost connection, SESSION_CLOSED for an exited shell; takes the lock itself.
Result<void> session_closed_error(const SessionHandle& session);
// The same with the session lock held (`state` is the locked state of `session`): a connection
// found lost is that, wherever a call finds it, even when the shell's end was seen first.
std::optional<Error> session_end_error(const SessionHandle& session, const SessionOutputState& state);
Error session_disconnect_error(const std::string& label, bool persistent);
// The refusal of a call on a session whose shell has exited; it names the session by its id, which
// (unlike a name) no later session takes over.
Error session_exited_error(const std::string& id);

// A text in double quotes with backslashes, quotes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace pelk

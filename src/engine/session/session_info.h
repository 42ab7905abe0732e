// Small questions and stamps about one session (input encoding and its description, last command,
// activity, idle time, disconnection) and the two records that describe a session without reading
// its output: the screen snapshot and the session list row.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/request_audit.h"
#include "core/protocol/session_records.h"
#include "engine/session/handle.h"

namespace pelk {

bool session_cursor_keys_mode(const SessionHandle& session);
std::string encode_session_text(const SessionHandle& session, std::string_view text);
std::string encode_session_paste(const SessionHandle& session, std::string_view text);
// Sets `input_since_mark` when the text holds a line break.
void note_enter_sent(const SessionHandle& session, std::string_view text);
void log_session_input(const SessionHandle& session, std::string_view text);
// The session's own echo of sent input, for the audit trail, the session log and the last command,
// judged on the state it is typed into: while a password prompt is up (outside a full-screen
// program) the text is withheld, its size alone told; a paste is told by its size; other text is
// given with the session's secrets masked. Then the keys as written and the Enter. The caller holds
// the session lock.
std::string describe_session_input(const SessionOutputState& state, const std::optional<std::string>& text,
                                   bool paste, const std::optional<std::string>& keys, bool enter);
// The audit trail's account of the same input, judged the same way, in the trail's own words: the
// text withheld at a password prompt, a paste told by its character count alone, other text with
// the session's secrets masked; then the keys and the Enter as its marks, each after a blank, as
// the trail of a session it never saw writes them. The caller holds the session lock.
AuditFields audit_session_input(const SessionOutputState& state, const std::optional<std::string>& text, bool paste,
                                const std::optional<std::string>& keys, bool enter);
std::string mask_session_secrets(const SessionHandle& session, std::string_view text);
void set_session_last_command(SessionHandle& session, std::string_view command);
void touch_session_activity(const SessionHandle& session);
std::chrono::nanoseconds session_idle_time(const SessionHandle& session);
bool session_run_pending(const SessionHandle& session);
bool session_is_disconnected(const SessionHandle& session);
bool session_has_exited(const SessionHandle& session);
// "{id}-{name}.log" when the name is made only of ASCII letters, digits, '-', '_' and '.'; else "{id}.log".
std::string session_log_file_name(std::string_view id, const std::optional<std::string>& name);

ScreenSnapshot session_screen_text(const SessionHandle& session);
SessionInfo session_info(const SessionHandle& session);

}  // namespace pelk

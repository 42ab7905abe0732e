// What the session methods answer: an `Observation` of one call, a `ScreenSnapshot` of the screen, and
// a `SessionInfo` per row of the session list. No key of these is ever written as null; flags that are
// only ever true are left out when false. Write and read them with result_codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/decode_error.h"
#include "core/json/schema_fwd.h"
#include "core/json/value_fwd.h"
#include "core/protocol/enums.h"
#include "core/protocol/result_codec.h"

namespace pelk {

struct Observation {
  std::string session;
  std::string output;
  SessionState state = SessionState::Running;
  std::string state_basis;  // "shell_marker", "prompt_heuristic", ...
  bool completion_verified = false;  // always written
  std::optional<PromptKind> prompt;
  std::string current_line;
  std::optional<std::int64_t> exit_code;
  bool completed = false;
  std::vector<std::string> events;
  bool alt_screen = false;
  std::optional<std::string> screen;
  bool screen_unchanged = false;
  bool busy = false;
  bool timed_out = false;
  bool unfinished = false;
  std::optional<std::string> hint;
  std::optional<std::string> truncated_output_path;
  bool operator==(const Observation&) const = default;
};

// Writes `rows` before `cols`, unlike SessionInfo.
struct ScreenSnapshot {
  std::string session;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t cursor_row = 0;
  std::uint16_t cursor_col = 0;
  bool alt_screen = false;  // always written
  SessionState state = SessionState::Running;
  std::optional<PromptKind> prompt;
  std::string screen;
  bool operator==(const ScreenSnapshot&) const = default;
};

// Writes `cols` before `rows`, unlike ScreenSnapshot. Empty `last`, `cmd` and `owner` are left out.
struct SessionInfo {
  std::string id;
  std::optional<std::string> name;
  std::string host;
  std::string created_at;
  std::uint64_t idle_secs = 0;
  SessionState state = SessionState::Running;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string transcript;
  std::optional<std::string> pending_run;
  std::string last;
  std::string cmd;
  std::optional<PromptKind> prompt;
  std::string owner;
  bool persistent = false;
  bool operator==(const SessionInfo&) const = default;
};

const JsonRecordSchema<Observation>& json_schema_of(std::type_identity<Observation>);
const JsonRecordSchema<ScreenSnapshot>& json_schema_of(std::type_identity<ScreenSnapshot>);
const JsonRecordSchema<SessionInfo>& json_schema_of(std::type_identity<SessionInfo>);

// The name of a kind as JSON writes it, for text renderers.
std::string prompt_kind_name(PromptKind kind);
// A session state from a value (consumed): a name, or {"name": null}.
Decoded<SessionState> deserialize_session_state(JsonValue value);
// Null gives no kind; otherwise as deserialize_session_state.
Decoded<std::optional<PromptKind>> deserialize_optional_prompt_kind(JsonValue value);

// The answer of `session_expect`: the observation's value with `matched` and, when matched, the groups
// (the whole match first, null for a group that took no part) appended at its end.
void append_expect_match(JsonValue& observation, bool matched, const std::vector<std::optional<std::string>>& groups);

// The next session from `it` whose id equals `text`, or whose name does; `it` is left just past it (at
// `end` when none matches).
using SessionInfoIterator = std::vector<SessionInfo>::const_iterator;
const SessionInfo* find_session_by_id_or_name(SessionInfoIterator& it, SessionInfoIterator end, std::string_view text);

}  // namespace pelk

/*
 * Holds the field tables by which the session answers are written as JSON and read back, and small
 * helpers that work on the values or on a session list. Each table is built on the first call of
 * its `json_schema_of` and then shared unchanged, so a returned reference stays valid until the
 * program ends. One row settles a member's key, its place and whether it may be missing. The
 * helpers keep no state between calls.
 */
#include "core/protocol/session_records.h"

#include "core/protocol/response.h"
#include "core/protocol/result_codec_impl.h"

namespace pelk {

const JsonRecordSchema<Observation>& json_schema_of(std::type_identity<Observation>) {
  using O = Observation;
  // An omit rule stands only on optional or defaulted rows: a key left out on writing must be
  // allowed to be missing on reading, or a record could not read its own output. With `busy` false
  // the key is absent and reads back as false.
  static const auto schema = json_record<O>("Observation", {
      required_field<&O::session>("session"),
      required_field<&O::output>("output"),
      required_field<&O::state>("state"),
      defaulted_field<&O::state_basis>("state_basis"),
      defaulted_field<&O::completion_verified>("completion_verified"),
      optional_field<&O::prompt>("prompt", kOmitNone),
      required_field<&O::current_line>("current_line"),
      optional_field<&O::exit_code>("exit_code", kOmitNone),
      defaulted_field<&O::completed>("completed", kOmitFalse),
      defaulted_field<&O::events>("events", kOmitEmpty),
      defaulted_field<&O::alt_screen>("alt_screen", kOmitFalse),
      optional_field<&O::screen>("screen", kOmitNone),
      defaulted_field<&O::screen_unchanged>("screen_unchanged", kOmitFalse),
      defaulted_field<&O::busy>("busy", kOmitFalse),
      defaulted_field<&O::timed_out>("timed_out", kOmitFalse),
      defaulted_field<&O::unfinished>("unfinished", kOmitFalse),
      optional_field<&O::hint>("hint", kOmitNone),
      optional_field<&O::truncated_output_path>("truncated_output_path", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<ScreenSnapshot>& json_schema_of(std::type_identity<ScreenSnapshot>) {
  using S = ScreenSnapshot;
  // `alt_screen` is required here but defaulted in Observation, so a snapshot without it is
  // refused, not read as false.
  static const auto schema = json_record<S>("ScreenSnapshot", {
      required_field<&S::session>("session"),
      required_field<&S::rows>("rows"),
      required_field<&S::cols>("cols"),
      required_field<&S::cursor_row>("cursor_row"),
      required_field<&S::cursor_col>("cursor_col"),
      required_field<&S::alt_screen>("alt_screen"),
      required_field<&S::state>("state"),
      optional_field<&S::prompt>("prompt", kOmitNone),
      required_field<&S::screen>("screen"),
  });
  return schema;
}

const JsonRecordSchema<SessionInfo>& json_schema_of(std::type_identity<SessionInfo>) {
  using I = SessionInfo;
  static const auto schema = json_record<I>("SessionInfo", {
      required_field<&I::id>("id"),
      optional_field<&I::name>("name", kOmitNone),
      required_field<&I::host>("host"),
      required_field<&I::created_at>("created_at"),
      required_field<&I::idle_secs>("idle_secs"),
      required_field<&I::state>("state"),
      required_field<&I::cols>("cols"),
      required_field<&I::rows>("rows"),
      required_field<&I::transcript>("transcript"),
      optional_field<&I::pending_run>("pending_run", kOmitNone),
      defaulted_field<&I::last>("last", kOmitEmpty),
      defaulted_field<&I::cmd>("cmd", kOmitEmpty),
      optional_field<&I::prompt>("prompt", kOmitNone),
      defaulted_field<&I::owner>("owner", kOmitEmpty),
      defaulted_field<&I::persistent>("persistent", kOmitFalse),
  });
  return schema;
}

std::string prompt_kind_name(PromptKind kind) { return std::string(json_enum_name(kind)); }

Decoded<SessionState> deserialize_session_state(JsonValue value) {
  JsonValueSource source(value);
  return read_json_enum<SessionState>(source);
}

Decoded<std::optional<PromptKind>> deserialize_optional_prompt_kind(JsonValue value) {
  // Only a bare null means no kind; {"name": null} is an object and goes on to the enum reader.
  if (value.is_null()) return std::optional<PromptKind>();
  JsonValueSource source(value);
  auto kind = read_json_enum<PromptKind>(source);
  // A kind that does not read stays an error and is not passed off as an absent one.
  if (!kind) return decode_fail(kind.error());
  return std::optional<PromptKind>(*kind);
}

void append_expect_match(JsonValue& observation, bool matched, const std::vector<std::optional<std::string>>& groups) {
  observation["matched"] = matched;
  // Without a match the key is absent, not an empty list, and `groups` is ignored.
  if (matched) observation["groups"] = optional_texts_to_value(groups);
}

const SessionInfo* find_session_by_id_or_name(SessionInfoIterator& it, SessionInfoIterator end, std::string_view text) {
  while (it != end) {
    // The iterator moves on before the test, so a further call with the same `it` can show whether
    // `text` is ambiguous. With rows {id "a", name "b"} and {id "b"}, searching "b" gives the
    // first row, then the second, then null: list order decides, not id before name. The pointer
    // refers to the caller's own vector element.
    const SessionInfo& s = *it++;
    if (s.id == text || (s.name && *s.name == text)) return &s;
  }
  return nullptr;
}

}  // namespace pelk

PELK_RESULT_CODEC(pelk::Observation);
PELK_RESULT_CODEC(pelk::ScreenSnapshot);
PELK_RESULT_CODEC(pelk::SessionInfo);

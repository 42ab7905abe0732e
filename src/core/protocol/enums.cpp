/*
 * Supplies the wire names of the protocol enums, with the overload picked by the type tag alone. A
 * name's place in its table is its enumerator's value: SessionState::WaitingInput is 1, so
 * "waiting_input" stands second. Reordering or inserting on one side only would shift the names
 * after it. The tables are static, so the returned spans stay valid.
 */
#include "core/protocol/enums.h"

namespace pelk {

std::span<const std::string_view> json_enum_names(std::type_identity<RunState>) {
  static constexpr std::string_view kNames[] = {"running", "exited", "killed", "lost"};
  return kNames;
}

std::span<const std::string_view> json_enum_names(std::type_identity<Severity>) {
  static constexpr std::string_view kNames[] = {"info", "warning", "critical"};
  return kNames;
}

std::span<const std::string_view> json_enum_names(std::type_identity<SessionState>) {
  static constexpr std::string_view kNames[] = {"running", "waiting_input", "quiet", "exited", "disconnected"};
  return kNames;
}

std::span<const std::string_view> json_enum_names(std::type_identity<PromptKind>) {
  static constexpr std::string_view kNames[] = {"password", "confirm", "shell", "repl", "pager", "input"};
  return kNames;
}

std::span<const std::string_view> json_enum_names(std::type_identity<UpdatePhase>) {
  static constexpr std::string_view kNames[] = {"idle",      "checking", "downloading",  "installing",
                                                "installed", "error",    "not_writable", "disabled"};
  return kNames;
}

}  // namespace pelk

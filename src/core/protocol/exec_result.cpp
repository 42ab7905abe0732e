/*
 * Describes how a command's result maps to JSON keys and how an exit signal is spelled in it. The
 * schema is a single table for reading and writing, while the signal name is a separate helper
 * that yields the text form the `signal` member documents.
 */
#include "core/protocol/exec_result.h"

#include <array>

#include <fmt/format.h>

#include "core/protocol/error_json.h"
#include "core/protocol/result_codec_impl.h"
#include "core/protocol/result_parts.h"

namespace pelk {

// Every key but four has a default, so results of older and newer builds read; `exit_code` is the one
// optional key whose element an array must still hold.
const JsonRecordSchema<ExecResult>& json_schema_of(std::type_identity<ExecResult>) {
  using E = ExecResult;
  // `timed_out` and `cancelled` carry no omit rule, unlike `killed`, so a false value is still
  // written for them.
  static const auto schema = json_record<E>("ExecResult", {
      required_field<&E::host>("host"),
      nullable_field<&E::exit_code>("exit_code"),
      optional_field<&E::signal>("signal", kOmitNone),
      required_field<&E::stdout_>("stdout"),
      required_field<&E::stderr_>("stderr"),
      required_field<&E::duration_ms>("duration_ms"),
      defaulted_field<&E::timed_out>("timed_out"),
      defaulted_field<&E::killed>("killed", kOmitFalse),
      optional_field<&E::error>("error", kOmitNone),
      optional_field<&E::hint>("hint", kOmitNone),
      optional_field<&E::host_key>("host_key", kOmitNone),
      defaulted_field<&E::cancelled>("cancelled"),
      defaulted_field<&E::execution_state>("execution_state"),
  });
  return schema;
}

std::string exec_signal_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNamed = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                              "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  // The match is exact, case and prefix included: "TERM" comes back as it is, while "USR2" gives
  // Custom("USR2") and "SIGTERM" gives Custom("SIGTERM"). The name is put between the quotes
  // without escaping.
  for (auto known : kNamed) {
    if (known == name) return std::string(name);
  }
  return fmt::format("Custom(\"{}\")", name);
}

}  // namespace pelk

PELK_RESULT_CODEC(pelk::ExecResult);

// What running one command on one host gives: how it ended, how long it ran, its two captured streams
// and notes for the caller. The `result` of `exec` (an array, one per host in host order), an element of
// an operation's results, and what the client prints. Write and read it with result_codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/json/schema_fwd.h"
#include "core/protocol/result_codec.h"
#include "core/text/truncate.h"  // Truncated

namespace pelk {

// Values of `execution_state`.
inline constexpr std::string_view kExecCompleted = "completed";
inline constexpr std::string_view kExecUnknown = "unknown";
inline constexpr std::string_view kExecNotStarted = "not_started";

struct ExecResult {
  std::string host;
  std::optional<std::int64_t> exit_code;  // written as null when absent
  // "TERM", "KILL", ... (no "SIG"); another name as Custom("NAME"), see exec_signal_name.
  std::optional<std::string> signal;
  Truncated stdout_;  // key "stdout"
  Truncated stderr_;  // key "stderr"
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool killed = false;  // written only when true
  std::optional<Error> error;
  std::optional<std::string> hint;
  std::optional<std::string> host_key;
  bool cancelled = false;
  std::string execution_state;  // kExecCompleted, kExecUnknown or kExecNotStarted
  bool operator==(const ExecResult&) const = default;
};

const JsonRecordSchema<ExecResult>& json_schema_of(std::type_identity<ExecResult>);

// The name an exit signal is written with: the twelve the SSH protocol names as they are, any other
// as Custom("NAME").
std::string exec_signal_name(std::string_view name);

}  // namespace pelk

// A recoverable operation as the daemon keeps, answers and stores it (one compact JSON file per id in
// the `operations` folder): its state word, one progress entry per host, the hosts' results once in,
// the error that ended it, the last failure to save it, and the fingerprint of the request behind it.
// Write and read it with result_codec.h; the stored file has its own reader below.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json/decode_error.h"
#include "core/json/schema_fwd.h"
#include "core/json/value_fwd.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/request.h"  // ExecParams

namespace pelk {

// Operation state words (free text on the wire; older files may hold others).
inline constexpr std::string_view kOperationQueued = "queued";
inline constexpr std::string_view kOperationRunning = "running";
inline constexpr std::string_view kOperationCompleted = "completed";
inline constexpr std::string_view kOperationCancelled = "cancelled";
inline constexpr std::string_view kOperationUnknown = "unknown";
inline constexpr std::string_view kOperationFailed = "failed";
// Progress words besides the results' execution states.
inline constexpr std::string_view kProgressNotStarted = "not_started";
inline constexpr std::string_view kProgressSent = "sent";

// One host's progress: its word and, once the command was sent, its two capture files.
struct Progress {
  std::string state;
  std::optional<std::string> stdout_path;  // null until sent
  std::optional<std::string> stderr_path;
  bool operator==(const Progress&) const = default;
};

// Hosts sort by byte order (web10 before web2), which is also the written order.
using ProgressMap = std::map<std::string, Progress>;

// Read back as "struct Record".
struct OperationRecord {
  std::string id;
  std::string state;
  std::string created_at;
  ProgressMap hosts;
  std::optional<std::vector<ExecResult>> result;  // null until the run has ended
  std::optional<Error> error;                     // null when none
  std::optional<std::string> persistence_error;   // left out when none
  std::string fingerprint;
  bool operator==(const OperationRecord&) const = default;
};

const JsonRecordSchema<Progress>& json_schema_of(std::type_identity<Progress>);
const JsonRecordSchema<OperationRecord>& json_schema_of(std::type_identity<OperationRecord>);

// A stored file's whole text: the record and nothing but white space after it. Errors carry the line
// and column; the registry reports them as json_error.
Decoded<OperationRecord> operation_record_from_json_text(std::string_view text);
// The `hosts` member of a record read from a value tree (consumed).
Decoded<ProgressMap> deserialize_progress_value(JsonValue value);

// The hosts' results handed to an operation's task as values, read back in order. One that does not
// read drops them all: INTERNAL with the reader's message as it stands, no hint.
Result<std::vector<ExecResult>> exec_results_from_values(std::vector<JsonValue> values);

// The operation's state once its results are in: "unknown" when any host's outcome is unknown, else
// "cancelled" when any was cancelled, else "completed" (also for no results).
std::string_view operation_state_for_results(const std::vector<ExecResult>& results);

// 64 lower-case hex digits of the SHA-256 of the request's canonical text (exec_params_json_text, all
// twelve members): an operation id names one request, and a resubmission that differs in anything,
// its input or environment included, is another request.
std::string operation_fingerprint(const ExecParams& params);

}  // namespace pelk

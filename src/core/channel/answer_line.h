// The answer line of the local channel, as the daemon writes it and the client reads it:
// {"result":VALUE} with an optional "daemon" version, or {"error":{...}}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/decode_error.h"
#include "core/json/value.h"

namespace pelk {

struct DaemonAnswer {
  std::optional<Error> error;  // the error form
  JsonValue result;            // the result form (null included)
  std::optional<std::string> daemon;
};

// The line for an engine outcome, without the line feed; `daemon` only with a result.
std::string answer_line(const Result<JsonValue>& outcome, const std::optional<std::string>& daemon = std::nullopt);

// Reads one answer line: the error form first, then the result form; a line that is JSON but neither
// fails with "data did not match any variant of untagged enum Response".
Decoded<DaemonAnswer> parse_answer_line(std::string_view line);

}  // namespace pelk

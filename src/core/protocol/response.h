// The daemon's one answer line per request: {"result":VALUE} with an optional "daemon" version after it,
// or {"error":{...}}, untagged: the member present tells them apart. Also the small value conversions
// that results share (texts, optional texts, lists of values).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json/decode_error.h"
#include "core/json/value.h"

namespace pelk {

struct ResponseOk {
  JsonValue result;
  // The serving daemon's version, set only when it is another build that kept serving because it is busy.
  std::optional<std::string> daemon;
  bool operator==(const ResponseOk&) const = default;
};

using Response = std::variant<ResponseOk, Error>;

// Compact text without the line terminator.
std::string serialize_response(const Response& response);
// The line a daemon sends when its answer could not be written: INTERNAL "serialize: {}".
std::string serialize_failure_line(std::string_view message);

// Reads one answer line. The `error` member is read as buffered content, so its code may also come as
// a one-key object; a `result` or `daemon` given twice fails the result form. A line that is JSON but
// neither form fails with
// "data did not match any variant of untagged enum Response"; text that is not JSON with the reader's
// syntax error and position.
Decoded<Response> parse_response_line(std::string_view line);

JsonValue optional_text_to_value(const std::optional<std::string>& text);  // null when absent
JsonValue texts_to_value(const std::vector<std::string>& texts);
// Strings and nulls in order (the capture groups of a session expect, the sources of a copy).
JsonValue optional_texts_to_value(const std::vector<std::optional<std::string>>& texts);
// One array holding the values in order (the summaries of `operation_list`).
JsonValue value_list_into_value(std::vector<JsonValue> values);

}  // namespace pelk

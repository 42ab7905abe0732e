// The daemon's one answer line to a request, never longer than a client reads: past that the client
// would refuse the line whole and keep nothing of it, not even why.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/channel/line_reader.h"
#include "core/error.h"
#include "core/json/value_fwd.h"

namespace pelk {

// The outcome as a response line (no line feed): {"result":...} with the daemon member when given,
// or {"error":...}. A result whose line would pass `max_bytes` is answered as INTERNAL saying how
// long it was; an error always fits, its texts being bounded where it is written.
std::string answer_text(Result<JsonValue> outcome, const std::optional<std::string>& daemon_member,
                        std::size_t max_bytes = kMaxLineBytes);

}  // namespace pelk

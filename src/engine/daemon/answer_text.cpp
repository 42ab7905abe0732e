/*
 * Serializes a request's outcome into one line, replacing a result that is too long with an error
 * that fits.
 */
#include "engine/daemon/answer_text.h"

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/protocol/response.h"

namespace pelk {

std::string answer_text(Result<JsonValue> outcome, const std::optional<std::string>& daemon_member,
                        std::size_t max_bytes) {
  if (!outcome) return serialize_response(Response(std::move(outcome.error())));
  std::string line = serialize_response(Response(ResponseOk{std::move(*outcome), daemon_member}));
  if (line.size() <= max_bytes) return line;
  const std::size_t length = line.size();
  // Swapping with an empty string frees the oversized buffer before the error is built, which
  // clear() need not do; the length was saved first for the message.
  std::string().swap(line);
  return serialize_response(Response(error_with_hint(
      error_new(ErrorCode::Internal,
                fmt::format("the answer is {} bytes, more than the {} a client reads in one answer", length, max_bytes)),
      "ask for less at once: fewer hosts, or a part of the output or file")));
}

}  // namespace pelk

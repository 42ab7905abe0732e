/*
 * Turns a decode failure into an INTERNAL error whose message is the failure's text after "json:
 * ".
 */
#include "core/protocol/result_codec.h"

#include <fmt/format.h>

namespace pelk {

Error json_error(const DecodeError& error) {
  return error_new(ErrorCode::Internal, fmt::format("json: {}", error.text()));
}

}  // namespace pelk

// Small text rules the engine's handlers share: the value behind a tag line of a remote script's
// output, and Base64 content as requests carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

// The trimmed rest of the first line (split at line feeds) that starts with `tag`; none when no
// line does or that line's rest is blank (later lines are not searched then).
std::optional<std::string> tagged_line_value(std::string_view text, std::string_view tag);

// Standard Base64 (RFC 4648 alphabet), the trailing '=' required. The error is the decoder's
// reason, for the caller to put into its own message.
Result<std::string> decode_base64_text(std::string_view text);

}  // namespace pelk

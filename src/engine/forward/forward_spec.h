// The text form of a forward's definition, as given with -L, -R and -D:
// "[bind:]port:host:hostport" (local, remote) and "[bind:]port" (dynamic), with IPv6 addresses
// in square brackets.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/protocol/forward_records.h"

namespace pelk {

// The spec of `kind` read from `text`; USAGE without a hint when it does not read. The bind
// address defaults to 127.0.0.1, so a forward listens on loopback unless asked otherwise.
Result<ForwardSpec> parse_forward_spec(ForwardKind kind, std::string_view text);

}  // namespace pelk

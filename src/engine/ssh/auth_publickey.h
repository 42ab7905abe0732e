// One public-key attempt with one identity: its certificate first when it has one, then the
// bare key unless the server has said public keys can no longer succeed.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/ssh/auth_trail.h"
#include "engine/ssh/connection.h"

namespace pelk {

// The success label ("publickey-cert({label})", "publickey({label})", or "publickey" for the
// label "configured"), none when the server did not accept it, or the mapped library error.
// A failed certificate request is a note, not an error: the bare key is offered after it.
asio::awaitable<Result<std::optional<std::string>>> try_identity(ssh::Connection& conn, LoadedKey identity,
                                                                 AuthTrail& trail);

}  // namespace pelk

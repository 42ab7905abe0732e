// The dispatch's handler of `copy`: the request-level checks, one pooled connection and SFTP
// session per host, the copy task, and the `transfer` event.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"

namespace pelk {

struct Engine;

asio::awaitable<Result<JsonValue>> handle_copy(const std::shared_ptr<Engine>& engine, req::Copy& params,
                                               RequestScope& scope);

// The checks made before any host is touched: sources given, one side remote, options this
// build carries out.
Result<void> check_copy_request(const req::Copy& copy);

}  // namespace pelk

// The dispatch's handlers of the host methods: `host_test`, `host_trust` and `host_disconnect`.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"

namespace pelk {

struct Engine;

// Moves the host name out of `params`; a failed connection or login is returned as the error.
asio::awaitable<Result<JsonValue>> handle_host_test(const std::shared_ptr<Engine>& engine, req::HostTest& params,
                                                    RequestScope& scope);
// Connections pooled under the old key are dropped by a separately spawned task, which the answer
// does not wait for.
asio::awaitable<Result<JsonValue>> handle_host_trust(const std::shared_ptr<Engine>& engine, req::HostTrust& params,
                                                     RequestScope& scope);
// Answers `disconnected` even when nothing was pooled, provided the name resolves to a host.
asio::awaitable<Result<JsonValue>> handle_host_disconnect(const std::shared_ptr<Engine>& engine,
                                                          req::HostDisconnect& params, RequestScope& scope);

}  // namespace pelk

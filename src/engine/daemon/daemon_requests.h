// The three requests the engine answers from its own state: `ping` (alive, which build, how busy),
// `daemon_status` (the full picture) and `shutdown` (stop, unless operations are still active).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "engine/dispatch.h"

namespace pelk {

asio::awaitable<Result<JsonValue>> handle_ping(const std::shared_ptr<Engine>& engine, req::Ping& params,
                                               RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_daemon_status(const std::shared_ptr<Engine>& engine,
                                                        req::DaemonStatus& params, RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_shutdown_request(const std::shared_ptr<Engine>& engine, req::Shutdown& params,
                                                           RequestScope& scope);

}  // namespace pelk

// The dispatch's handlers of the health and log methods: `status` over a host selector, `perf`,
// `diag` (status, a five-second sample and the recent errors at once on one connection) and `logs`.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"

namespace pelk {

struct Engine;

asio::awaitable<Result<JsonValue>> handle_status(const std::shared_ptr<Engine>& engine, Request& request,
                                                 RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_perf(const std::shared_ptr<Engine>& engine, Request& request,
                                               RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_diag(const std::shared_ptr<Engine>& engine, Request& request,
                                               RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_logs(const std::shared_ptr<Engine>& engine, Request& request,
                                               RequestScope& scope);

}  // namespace pelk

// The dispatch's handlers of the forward methods: `forward_add`, `forward_list`, `forward_stop`.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"

namespace pelk {

struct Engine;

// Only the daemon holds forwards; the host must resolve; exactly one of local, remote and
// dynamic; then the spec is parsed and the forward started.
asio::awaitable<Result<JsonValue>> handle_forward_add(const std::shared_ptr<Engine>& engine, req::ForwardAdd& params,
                                                      RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_forward_list(const std::shared_ptr<Engine>& engine, req::ForwardList& params,
                                                       RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_forward_stop(const std::shared_ptr<Engine>& engine, req::ForwardStop& params,
                                                       RequestScope& scope);

}  // namespace pelk

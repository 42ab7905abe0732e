// The dispatch's handlers of `exec`, `exec_start` and the five operation methods.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"
#include "engine/exec/admitted_exec.h"

namespace pelk {

struct Engine;

// What the exec path takes of the engine.
ExecEngine exec_engine(const Engine& engine);

// Moves the contents out of `params`, so the caller must not read them afterwards. All three
// arguments are references and must stay alive until the awaitable has finished.
asio::awaitable<Result<JsonValue>> handle_exec(const std::shared_ptr<Engine>& engine, ExecParams& params,
                                               RequestScope& scope);
// Answers with the record that submit_operation returns and does not wait for the command's
// result. The id and parameters are moved out of `params`.
asio::awaitable<Result<JsonValue>> handle_exec_start(const std::shared_ptr<Engine>& engine, req::ExecStart& params,
                                                     RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_operation_status(const std::shared_ptr<Engine>& engine,
                                                           req::OperationStatus& params, RequestScope& scope);
// `timeout_ms` is cut to 24 hours: 90000000 waits at most 86400000 ms. The wait is awaited
// directly and takes no thread of the blocking pool here.
asio::awaitable<Result<JsonValue>> handle_operation_wait(const std::shared_ptr<Engine>& engine,
                                                         req::OperationWait& params, RequestScope& scope);
// The whole of `params` is moved into the blocking job.
asio::awaitable<Result<JsonValue>> handle_operation_read(const std::shared_ptr<Engine>& engine,
                                                         req::OperationRead& params, RequestScope& scope);
// Copies the id, so `params` stays intact.
asio::awaitable<Result<JsonValue>> handle_operation_cancel(const std::shared_ptr<Engine>& engine,
                                                           req::OperationCancel& params, RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_operation_list(const std::shared_ptr<Engine>& engine,
                                                         req::OperationList& params, RequestScope& scope);

}  // namespace pelk

#include "engine/exec/exec_requests.h"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "engine/engine.h"
#include "engine/engine_connector.h"
#include "engine/exec/fanout.h"
#include "engine/operations/registry.h"
#include "engine/operations/run_task.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

Result<JsonValue> record_value(Result<OperationRecord> record) {
  if (!record) return fail(record.error());
  return result_to_value(*record);
}

// Registry work reads and writes record files: it runs on the blocking pool.
template <class F>
asio::awaitable<Result<JsonValue>> on_registry(const std::shared_ptr<Engine>& engine, F work) {
  auto job = run_blocking([registry = engine->operations, work = std::move(work)]() { return work(*registry); });
  co_return co_await std::move(job);
}

// A request on one operation id that answers its record.
template <Result<OperationRecord> (OperationRegistry::*Method)(std::string_view)>
asio::awaitable<Result<JsonValue>> record_request(const std::shared_ptr<Engine>& engine, std::string id) {
  auto call = on_registry(engine, [id = std::move(id)](OperationRegistry& registry) {
    return record_value((registry.*Method)(id));
  });
  co_return co_await std::move(call);
}

}  // namespace

ExecEngine exec_engine(const Engine& engine) { return ExecEngine{engine.ctx, engine.exec_limits, engine.pool}; }

asio::awaitable<Result<JsonValue>> handle_exec(const std::shared_ptr<Engine>& engine, ExecParams& params,
                                               RequestScope& scope) {
  // The hosts' stored passwords go into the request's mask as the hosts are resolved: the output
  // and the audit record are masked with the same values.
  // A foreground exec is cancelled like an operation when its client goes away: not sent when it
  // was still queued, else its remote process group is killed.
  auto run = exec_on_hosts(exec_engine(*engine), std::move(params), scope.cancel, scope.mask);
  co_return co_await std::move(run);
}

asio::awaitable<Result<JsonValue>> handle_exec_start(const std::shared_ptr<Engine>& engine, req::ExecStart& start,
                                                     RequestScope&) {
  auto caller = co_await asio::this_coro::executor;
  // The operation runs on in the background on the run time's threads, holding what the exec
  // path needs of the engine.
  OperationStarter starter =
      operation_starter(plain_io_executor(caller), engine->ctx->home, operation_body(exec_engine(*engine)));
  auto submit = on_registry(engine, [id = std::move(start.id), params = std::move(start.params),
                                     starter = std::move(starter)](OperationRegistry& registry) {
    return record_value(registry.submit_operation(id, params, starter));
  });
  co_return co_await std::move(submit);
}

asio::awaitable<Result<JsonValue>> handle_operation_status(const std::shared_ptr<Engine>& engine,
                                                           req::OperationStatus& params, RequestScope&) {
  auto find = record_request<&OperationRegistry::find_operation>(engine, params.id);
  co_return co_await std::move(find);
}

asio::awaitable<Result<JsonValue>> handle_operation_wait(const std::shared_ptr<Engine>& engine,
                                                         req::OperationWait& wait, RequestScope&) {
  // Any wait beyond the cap is the cap.
  auto timeout = std::chrono::milliseconds(std::min<std::uint64_t>(wait.timeout_ms, 24ull * 3600 * 1000));
  auto waiting = wait_operation(*engine->operations, std::move(wait.id), timeout);
  auto record = co_await std::move(waiting);
  co_return record_value(std::move(record));
}

asio::awaitable<Result<JsonValue>> handle_operation_read(const std::shared_ptr<Engine>& engine,
                                                         req::OperationRead& params, RequestScope&) {
  auto read = on_registry(engine, [r = std::move(params)](OperationRegistry& registry) {
    return registry.read_operation_output(r.id, r.host, r.stream, r.offset, r.limit);
  });
  co_return co_await std::move(read);
}

asio::awaitable<Result<JsonValue>> handle_operation_cancel(const std::shared_ptr<Engine>& engine,
                                                           req::OperationCancel& params, RequestScope&) {
  auto cancel =
      record_request<&OperationRegistry::cancel_operation>(engine, params.id);
  co_return co_await std::move(cancel);
}

asio::awaitable<Result<JsonValue>> handle_operation_list(const std::shared_ptr<Engine>& engine, req::OperationList&,
                                                         RequestScope&) {
  auto list = on_registry(engine, [](OperationRegistry& registry) -> Result<JsonValue> {
    return registry.list_operations();
  });
  co_return co_await std::move(list);
}

}  // namespace pelk

/*
 * Runs a coroutine to its end from ordinary blocking code, on one process-wide runtime that the
 * first call creates and later calls share. size_run_time has to come before that first call,
 * because its flags are read only while the runtime is being built.
 */
#include "cli/async_arm.h"

#include <optional>

#include "core/json/value.h"
#include "core/runtime.h"

namespace pelk::cli {
namespace {

// Never destroyed: the process leaves through exit_process, which joins no thread.
Runtime* g_runtime = nullptr;
bool g_engine_in_process = true;
bool g_single_arm = false;

template <class T>
asio::awaitable<int> keep_outcome(asio::awaitable<Result<T>> call, std::optional<Result<T>>& out) {
  // The outcome leaves through `out`, a local of run_on_run_time, which must stay in its frame
  // until block_on has seen this coroutine finish.
  Result<T> outcome = co_await std::move(call);
  out = std::move(outcome);
  co_return 0;
}

template <class T>
Result<T> run_on_run_time(asio::awaitable<Result<T>> call) {
  if (!g_runtime) g_runtime = g_engine_in_process ? new Runtime() : new Runtime(g_single_arm ? 0 : 1, 1);
  std::optional<Result<T>> outcome;
  g_runtime->block_on(keep_outcome(std::move(call), outcome));
  return std::move(*outcome);
}

}  // namespace

void size_run_time(bool engine_in_process, bool single_arm) {
  g_engine_in_process = engine_in_process;
  g_single_arm = single_arm;
}

Result<int> run_async_arm(asio::awaitable<Result<int>> arm) { return run_on_run_time(std::move(arm)); }

Result<JsonValue> run_async_request(asio::awaitable<Result<JsonValue>> request) {
  return run_on_run_time(std::move(request));
}

void leave_run_time(int exit_code) {
  if (g_runtime) g_runtime->exit_process(exit_code);
}

}  // namespace pelk::cli

#include "cli/async_arm.h"

#include <optional>

#include "core/runtime.h"

namespace pelk::cli {
namespace {

// Never destroyed: the process leaves through exit_process, which joins no thread.
Runtime* g_runtime = nullptr;

asio::awaitable<int> keep_outcome(asio::awaitable<Result<int>> arm, std::optional<Result<int>>& out) {
  Result<int> outcome = co_await std::move(arm);
  out = std::move(outcome);
  co_return 0;
}

}  // namespace

Result<int> run_async_arm(asio::awaitable<Result<int>> arm) {
  if (!g_runtime) g_runtime = new Runtime();
  std::optional<Result<int>> outcome;
  g_runtime->block_on(keep_outcome(std::move(arm), outcome));
  return std::move(*outcome);
}

void leave_run_time(int exit_code) {
  if (g_runtime) g_runtime->exit_process(exit_code);
}

}  // namespace pelk::cli

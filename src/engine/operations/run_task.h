// The background task of one recoverable operation: marks it running, runs the command on its hosts,
// mirrors the hosts' progress into the record file every half second, and writes the final state,
// one `operation` event and one `operation_finish` audit record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/operations/registry.h"
#include "store/data_dir.h"

namespace pelk {

// Runs the command on every host of the request and answers one ExecResult object per host (the
// engine's exec_on_hosts), watching the cancel flag and filling the progress map of `shared`.
using OperationBody =
    std::function<asio::awaitable<Result<JsonValue>>(ExecParams params, std::shared_ptr<OperationShared> shared)>;

struct OperationTask {
  ExecParams params;
  std::chrono::steady_clock::time_point submitted;
  std::shared_ptr<OperationEntry> entry;
  DataDir dir;
  OperationBody body;
  std::chrono::milliseconds tick{500};  // progress saves while the command runs
};

// Returns when the operation has its final state. Nothing awaits or aborts it in the daemon; a cancel
// works only through the entry's flag.
asio::awaitable<void> run_operation_task(OperationTask task);

// The registry's starter: each new operation's task, detached on its own strand of `executor`.
OperationStarter operation_starter(asio::any_io_executor executor, DataDir dir, OperationBody body,
                                   std::chrono::milliseconds tick = std::chrono::milliseconds(500));

}  // namespace pelk

// One command on one host for an exec request or an operation's host: admission under the engine's
// limits (raced against the operation's cancel flag), the plan with its sudo password and the values
// to mask, a pooled connection, one run and at most one retry on a fresh connection when the first
// never reached the host, then the host's ExecResult. Nothing is sent before the three permits are
// held, and a command is sent at most once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/request.h"
#include "core/text/secret_mask.h"
#include "engine/admission.h"
#include "engine/engine.h"  // RequestContext
#include "engine/exec/exec_channel.h"
#include "engine/exec/operation_shared.h"
#include "engine/ssh/pool.h"
#include "store/host.h"

namespace pelk {

// What the exec path uses of the engine.
struct ExecEngine {
  std::shared_ptr<const RequestContext> ctx;
  std::shared_ptr<ExecLimits> limits;
  std::shared_ptr<ConnectionPool> pool;
  ExecTimings timings{};
};

// Filled in place for the `exec` event.
struct ExecMetrics {
  std::optional<std::uint64_t> queue_ms;    // admission took this long
  std::optional<std::uint64_t> connect_ms;  // the first pool_acquire took this long
  bool reconnected = false;                 // the run went on to a fresh connection
};

// Errors keep the exec rule: REMOTE means the command may have run, any other code that it was not
// sent. Connect and run errors carry the "[alias] " prefix. The output is masked with the plan's
// secrets and everything in `mask` (the request's), which gains the host's stored passwords first;
// without a mask the host's own are read.
asio::awaitable<Result<ExecResult>> exec_with_limits(ExecEngine engine, Host host, ExecParams params,
                                                     std::string stdin_bytes,
                                                     std::vector<std::string> secret_values,
                                                     std::shared_ptr<OperationShared> operation,
                                                     ExecMetrics& metrics,
                                                     std::shared_ptr<SecretMask> mask = nullptr);

// exec_with_limits, then one `exec` event with its timings, free permits and outcome (its error
// masked too).
asio::awaitable<Result<ExecResult>> log_exec_event(ExecEngine engine, Host host, ExecParams params,
                                                   std::string stdin_bytes, std::vector<std::string> secret_values,
                                                   std::shared_ptr<OperationShared> operation,
                                                   std::shared_ptr<SecretMask> mask = nullptr);

}  // namespace pelk

// The exec of a request over every host its selector names: the input and the named secrets are
// prepared once, at most `parallel` hosts (8 by default, never more than exec_concurrency) run at
// a time, each through the admission-limited exec with its own `exec` event, and the results come
// back in selector order. One host's failure is that host's record (marked whether the command may
// have run); with a single host it is the call's error.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/exec/admitted_exec.h"
#include "engine/operations/run_task.h"  // OperationBody

namespace pelk {

// `mask` is the request's (none: one of the run's own); it gains every host's stored passwords and
// the named secrets' values, and masks every host's output and error.
asio::awaitable<Result<JsonValue>> exec_on_hosts(ExecEngine engine, ExecParams params,
                                                 std::shared_ptr<OperationShared> control,
                                                 std::shared_ptr<SecretMask> mask = nullptr);

// The body of a recoverable operation: exec_on_hosts on this engine.
OperationBody operation_body(ExecEngine engine);

}  // namespace pelk

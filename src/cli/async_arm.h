// The run time of the arms that talk to the daemon: started on the first such arm, so a local
// command starts no thread, and left the run time's way (flush, stop, a short grace, exit).
#pragma once

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"

namespace pelk::cli {

// Runs the arm on the process's run time and waits for its outcome.
Result<int> run_async_arm(asio::awaitable<Result<int>> arm);

// The same for one daemon request made by an arm that otherwise blocks: the calling thread
// waits, so it must not be one of the run time's own threads.
Result<JsonValue> run_async_request(asio::awaitable<Result<JsonValue>> request);

// Ends the process with `exit_code` through the run time when an arm started one; returns at
// once otherwise.
void leave_run_time(int exit_code);

}  // namespace pelk::cli

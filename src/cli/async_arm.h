// The run time of the arms that talk to the daemon: started on the first such arm, so a local
// command starts no thread, and left the run time's way (flush, stop, a short grace, exit).
#pragma once

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"

namespace pelk::cli {

// Before the first arm: whether this process runs the engine itself (`daemon run`, or
// --no-daemon). A process that only asks the daemon does one round trip at a time, and a single
// I/O thread and a single blocking thread serve it without the start-up and hand-over cost of
// the full pools (thread starts, malloc arenas, wake-ups passed between threads).
// A command whose whole work is one arm of requests (`exec`) goes further: the main thread serves
// the requests itself while it waits, and no I/O thread starts.
void size_run_time(bool engine_in_process, bool single_arm = false);

// Runs the arm on the process's run time and waits for its outcome.
Result<int> run_async_arm(asio::awaitable<Result<int>> arm);

// The same for one daemon request made by an arm that otherwise blocks: the calling thread
// waits, so it must not be one of the run time's own threads.
Result<JsonValue> run_async_request(asio::awaitable<Result<JsonValue>> request);

// Ends the process with `exit_code` through the run time when an arm started one; returns at
// once otherwise.
void leave_run_time(int exit_code);

}  // namespace pelk::cli

// A write to a pipe or socket whose reader has gone must fail with an error, not end the
// process: POSIX raises SIGPIPE for it unless told not to; Windows only returns the error.
#pragma once

namespace pelk {

// Idempotent and safe from any thread.
void ignore_broken_pipe_signal();

}  // namespace pelk

/*
 * Makes writing to a closed pipe or socket fail with EPIPE instead of ending the process.
 */
#include "platform/broken_pipe.h"

#include <signal.h>

namespace pelk {

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace pelk

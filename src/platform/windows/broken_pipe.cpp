#include "platform/broken_pipe.h"

namespace pelk {

// Windows has no such signal: the failed write already reports the closed pipe.
void ignore_broken_pipe_signal() {}

}  // namespace pelk

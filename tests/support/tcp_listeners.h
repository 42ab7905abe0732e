// Whether a given process listens on a TCP port. A connection that is answered proves nothing about
// who answers: a port let go may be taken at once by a test running beside this one.
#pragma once

#include <sys/types.h>

namespace pelk::test {

// True when process `pid` holds a socket listening on TCP `port` (any local address).
bool listens_on(pid_t pid, int port);

}  // namespace pelk::test

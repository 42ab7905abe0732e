// Runs one body in several forked processes at once, for tests of cross-process locking.
#pragma once

#include <functional>

namespace pelk::test {

// Forks `count` children that each run `body(index)` and exit 0 when it returns true; waits for
// all of them. True when every child succeeded.
bool run_in_child_processes(int count, const std::function<bool(int)>& body);

}  // namespace pelk::test

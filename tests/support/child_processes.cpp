/*
 * Forks all children before reaping the first, so their bodies overlap in time.
 */
#include "support/child_processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace pelk::test {

bool run_in_child_processes(int count, const std::function<bool(int)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or flush twice.
    if (pid == 0) ::_exit(body(i) ? 0 : 1);
    if (pid > 0) children.push_back(pid);
  }
  bool all_ok = static_cast<int>(children.size()) == count;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    all_ok = all_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all_ok;
}

}  // namespace pelk::test

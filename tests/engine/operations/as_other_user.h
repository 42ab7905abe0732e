// Runs a check as an unprivileged user, so that folder permissions bind even when the tests run as
// root (as CI does): a forked child drops to uid/gid 65534 and reports by its exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace pelk::test {

// The check's result (true: passed); it runs in the child when the process is root, else inline.
inline bool as_unprivileged(const std::function<bool()>& check) {
  if (geteuid() != 0) return check();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pelk::test

// For tests of the local channel's peer checks (root only): a socket any user can reach, and a
// child process that runs as another user.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/local_socket.h"
#include "support/temp_dir.h"

namespace pelk::test {

inline constexpr uid_t kOtherUid = 65534;

// A listener in a folder open to everyone.
struct OpenListener {
  TempDir dir{"pelk-open"};
  std::filesystem::path path = dir.path() / "s.sock";
  SocketResult<LocalListener> listener = open();

 private:
  SocketResult<LocalListener> open() {
    ::chmod(dir.path().c_str(), 0777);
    auto l = LocalListener::listen(path);
    ::chmod(path.c_str(), 0777);
    return l;
  }
};

// Forks a child that becomes the other user and exits with what `body` returns (2 when it cannot
// change user). SIGPIPE is ignored there: the other end may close first.
inline pid_t fork_as_other_user(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(kOtherUid) != 0) ::_exit(2);
    ::signal(SIGPIPE, SIG_IGN);
    ::_exit(body());
  }
  return child;
}

// The child's exit code, or -1 when it did not exit normally.
inline int wait_exit_code(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pelk::test

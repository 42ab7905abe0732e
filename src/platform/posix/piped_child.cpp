/*
 * Starts a program with its three standard streams on pipes, and kills such a child on request.
 * The caller receives the write end of its input, the read ends of its output and errors, and its
 * process id, and owns them from then on. The opposite ends are closed in this process when the
 * spawn function returns.
 */
#include "platform/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/fs.h"

extern char** environ;

namespace pelk {
namespace {

// Closes whichever ends it still holds; taking one leaves -1 behind, which the destructor passes
// over.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

}  // namespace

Result<PipedChild> spawn_piped_child(const std::vector<std::string>& words) {
  if (words.empty()) return fail(ErrorCode::Io, system_error_text(ENOENT));
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) return fail(ErrorCode::Io, system_error_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // Must come after the three dup2 actions, whose sources it closes in the child along with all
  // other descriptors from 3 up.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever this process ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv needs writable strings, and these copies must live until the spawn returns.
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  for (auto& w : copies) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number, so errno is not consulted.
  if (rc != 0) return fail(ErrorCode::Io, system_error_text(rc));
  return PipedChild{in.take_write(), out.take_read(), err.take_read(), pid};
}

void kill_child(ChildProcessId id) {
  // kill would take 0 or a negative id as a process group, or as every process.
  if (id <= 0) return;
  const auto pid = static_cast<pid_t>(id);
  ::kill(pid, SIGKILL);
  // Reaping waits for the exit; never on the caller's thread, which may be an I/O thread.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace pelk

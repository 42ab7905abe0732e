/*
 * Spawns a program in a process group of its own, feeds its input through a pipe and sends both
 * its outputs to one file, or to a pipe without a reader. The constructor does the whole start.
 * After it, a positive pid_ means a child was spawned and ended_ means it has been reaped;
 * signalling, waiting and destruction check both before they touch the group. The status is stored
 * at the first wait, so later calls return it again.
 */
#include "support/started_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/wait.h"

extern char** environ;

namespace pelk::test {
namespace {

// An inherited variable is dropped when the options set or unset it, so a replaced one appears
// once. A name in both lists ends up set, because options.env is appended last.
std::vector<std::string> environment_with(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = options.env.count(name) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

void write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // it stopped reading
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

StartedProcess::StartedProcess(const std::vector<std::string>& argv, const ProcessOptions& options, bool hold_stdin) {
  // A child that stops reading its input must not take the test down with it.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2] = {-1, -1};
  // Close-on-exec leaves the child only the copies dup2 makes. If it inherited the write end of
  // its own input, it would never see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  int output_fd = -1;
  if (options.output_gone) {
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    ::close(out[0]);
    output_fd = out[1];
  } else {
    output_kept_ = true;
    output_fd = ::open((output_dir_.path() / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child needs SIGPIPE put back to its
  // default.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's pid its group id, which is why kill(-pid_) reaches it and the
  // descendants that stay in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp points into these strings, so they must live until the spawn returns.
  auto env_strings = environment_with(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (output_fd >= 0) ::close(output_fd);
  stdin_fd_ = in[1];
  if (rc != 0) {
    close_stdin();
    return;
  }
  pid_ = pid;
  // This blocks while the pipe is full, until the child reads on or goes away.
  write_whole(stdin_fd_, options.stdin_text);
  if (!hold_stdin) close_stdin();
}

StartedProcess::~StartedProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(-pid_, SIGKILL);
    wait();
  }
  close_stdin();
}

void StartedProcess::signal_group(int signal) const {
  if (pid_ > 0 && !ended_) ::kill(-pid_, signal);
}

void StartedProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

int StartedProcess::wait() {
  if (pid_ <= 0) return -1;
  if (ended_) return status_;
  // A child that reads to end of file would otherwise wait for input until the limit.
  close_stdin();
  int status = 0;
  const bool ended = wait_until([&] {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    return got == pid_ || (got < 0 && errno != EINTR);
  });
  if (!ended) {
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    return status_ = -1;
  }
  ended_ = true;
  // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
  if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) status_ = 128 + WTERMSIG(status);
  return status_;
}

std::string StartedProcess::output() const { return output_kept_ ? read_file(output_dir_.path() / "output") : std::string(); }

}  // namespace pelk::test

/*
 * Spawns a program with its standard streams on pipes, feeds it input while it collects both
 * outputs in one poll loop, then reaps it and turns its wait status into an exit code. The child
 * gets a process group or session of its own, so a time-out can kill what it started along with
 * it. The process queries read /proc instead: they look behind the command name in a stat line,
 * and take a process that vanished meanwhile as ended.
 */
#include "support/process.h"
#include "build_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace pelk::test {
namespace {

// Inherited entries that are overridden or unset are dropped first, then the overrides are
// appended. With PATH=/a inherited and PATH=/b in options.env, only PATH=/b is passed on. A name
// in both options ends up set.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = options.env.count(name) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // A child that exits before reading its stdin must not take the test down with it.
  signal(SIGPIPE, SIG_IGN);
  // Close-on-exec drops the original pipe ends in the child, while the copies made by dup2 on 0, 1
  // and 2 stay open. Without it the child would hold the write end of its own stdin and never read
  // its end.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  if (options.output_gone) {
    // Both ends stay open in here until the spawn, so only the reader goes first.
    close(out[0]);
    close(err[0]);
    close(err[1]);
    // Both streams now share one pipe, so the write end must be closed only once after the spawn.
    // The -1 marks keep the loop and the later closes away from the read ends.
    err[1] = out[1];
    out[0] = -1;
    err[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session is a new process group too (a session leader cannot be moved into one).
  short flags = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  sigset_t defaults;
  sigemptyset(&defaults);
  if (options.output_gone) {
    // This process ignores SIGPIPE (above), which a child would inherit.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attr, flags);
  // Group 0 means the child's own pid becomes its group id, which the kill on time-out relies on.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The pointers in envp lead into these strings, so they must live until the spawn returns.
  auto env_strings = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end of an output pipe, reading it would never come to an end.
  close(in[0]);
  close(out[1]);
  if (err[1] != out[1]) close(err[1]);
  ProcessResult result;
  // The spawn call returns its error number instead of setting errno. No child exists then, and
  // exit_code keeps its -1.
  if (rc != 0) {
    close(in[1]);
    if (out[0] >= 0) close(out[0]);
    if (err[0] >= 0) close(err[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }

  // Feed stdin and drain both outputs together so no pipe fills up.
  std::size_t written = 0;
  int in_fd = in[1];
  if (options.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of more than the pipe holds could wait for a child that itself waits for
    // its output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  bool out_open = out[0] >= 0, err_open = err[0] >= 0;
  char buf[65536];
  // Input still unsent does not keep the loop going once both outputs have closed. With
  // output_gone there is no output to watch, so the loop lasts until the input is written or
  // refused.
  while (out_open || err_open || (options.output_gone && in_fd >= 0)) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative id reaches the whole group. A child still running at that point is reported
      // as 128 + 9 = 137.
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // After an interrupted poll these are still the zeros set above, so nothing is read or
      // written. A hang-up or error counts as an event too, and the read or write below then finds
      // out which.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that closed its stdin makes the write fail with EPIPE. Counting the rest as
        // written closes this end and lets the outputs be read to their end.
        if (w < 0 && errno != EAGAIN) written = options.stdin_text.size();
        if (written == options.stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out[0];
      if (r > 0) {
        (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

std::string pelk_binary() { return PELK_BINARY; }

namespace {

// A /proc file's text, empty once the process is gone. Read with read(2): a stream's underflow
// throws when the process exits between the open and the read (ESRCH).
std::string proc_stat_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<pid_t> session_or_group_members(pid_t leader) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_stat_text(entry.path() / "stat");
    // The command name may itself hold blanks and brackets, so the last ") " ends it: "12 (a) b) S
    // 1 12 12" leaves "S 1 12 12", which is state, parent, group and session.
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session)) continue;
    if (state == "Z" || (pgrp != leader && session != leader)) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool process_runs(pid_t pid) {
  const std::string stat = proc_stat_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  // A process that is gone gives an empty text, which fails the first test before the state letter
  // is looked at.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace pelk::test

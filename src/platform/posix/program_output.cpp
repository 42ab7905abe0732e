/*
 * Runs a program with a filtered environment and collects its standard output and how it ended.
 * Without a time limit it reads to the end of the output and then waits for the exit; with one it
 * polls both until the exit or the limit. A failed start is an error, while a timeout is an
 * outcome that keeps the output so far.
 */
#include "platform/program_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace pelk {
namespace {

bool dropped(std::string_view entry, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // The '=' must follow the name directly, so "PATH" drops "PATH=/bin" but keeps "PATHS=x".
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

}  // namespace

Result<CapturedOutcome> run_captured(const CapturedRun& run) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(ErrorCode::Io, system_error_text(errno));
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (run.quiet) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (run.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (!dropped(*e, run.drop_env)) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{path_utf8(run.program)};
  words.insert(words.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = run.search_path ? ::posix_spawnp(&pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data())
                           : ::posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read loop below would never see the end of the
  // output.
  write_end.reset();
  if (rc != 0) return fail(ErrorCode::Io, system_error_text(rc));

  CapturedOutcome outcome;
  auto keep = [&](const char* bytes, ssize_t n) {
    // Tested before each append, so the last chunk may pass the limit: with 5000 and chunks of
    // 4096, 8192 bytes are kept. Later bytes are still read, so the program does not block on a
    // full pipe.
    if (outcome.output.size() < run.output_limit) outcome.output.append(bytes, static_cast<std::size_t>(n));
  };
  int status = 0;
  if (!run.time_limit) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      keep(buf, n);
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    const auto start = std::chrono::steady_clock::now();
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    // Drained while waiting too, so a chatty program cannot block on a full pipe.
    auto drain = [&] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        // Nonblocking, so this also stops when the pipe is merely empty for now; the next round
        // tries again.
        if (n <= 0) break;
        keep(buf, n);
      }
    };
    for (;;) {
      drain();
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() - start >= *run.time_limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Neither exit_code nor signal is filled in on this way out.
        outcome.timed_out = true;
        return outcome;
      }
      // The exit or the limit may be noticed about this much late.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Takes what the program wrote between the last drain and its exit. Another process still
    // holding the pipe cannot delay this, as the read does not wait.
    drain();
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace pelk

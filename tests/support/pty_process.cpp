/*
 * Runs a program on a new pseudo-terminal and plays the person in front of it. The constructor
 * forks the child onto the slave side; the waiting methods keep moving its output from the master
 * into screen_, so that it cannot block on a full terminal meanwhile. Once wait_exit has reaped
 * the child, exited_ keeps the destructor from signalling a pid that may belong to another
 * process.
 */
#include "support/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/wait.h"

extern char** environ;

namespace pelk::test {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& unset_env) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
  const std::string slave_name = ::ptsname(master_);
  // Held open here so that the terminal outlives the child: its modes can still be asked for, and
  // its last output still read.
  slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = env.count(name) > 0;
    for (const auto& u : unset_env) drop = drop || u == name;
    if (!drop) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> args = argv;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The argument and environment arrays are ready before the fork, so the child need not allocate
  // memory. execve searches no PATH, so argv[0] must be a path.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    int tty = ::open(slave_name.c_str(), O_RDWR);  // the session's controlling terminal
    if (tty < 0) ::_exit(127);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(slave_);
  ::close(master_);
}

// The whole screen so far is searched, so text shown before the call matches at once.
bool PtyProcess::wait_for(const std::string& text) {
  auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (screen_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    read_some(100);
  }
  return true;
}

void PtyProcess::type(std::string_view keys) {
  if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("cannot type into the pty");
  }
}

int PtyProcess::wait_exit() {
  int status = 0;
  auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) return -1;
    read_some(20);
  }
  exited_ = true;
  // Output written just before the end may still wait in the terminal; 50 ms without any ends the
  // reading.
  while (read_some(50)) {
  }
  return status;
}

int PtyProcess::wait_exit_code() {
  int status = wait_exit();
  // Tested first, because -1 is no wait status for the macros to take apart.
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Modes belong to the terminal, so this shows what the child set on its side.
termios PtyProcess::modes() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

bool PtyProcess::read_some(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return false;
  char buf[512];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  screen_.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace pelk::test

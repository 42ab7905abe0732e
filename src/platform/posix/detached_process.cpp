#include "platform/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/unique_fd.h"

extern char** environ;

namespace pelk {
namespace {

// Everything the children need, prepared before fork: after it only async-signal-safe calls run.
struct PreparedExec {
  std::string program;
  std::string cwd;  // empty: stay
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

PreparedExec make_plan(const DetachedCommand& command) {
  PreparedExec plan;
  plan.program = command.program.string();
  plan.cwd = command.cwd.string();
  plan.argv_text.push_back(plan.program);
  for (const auto& a : command.args) plan.argv_text.push_back(a);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : command.env) replaced = replaced || n == name;
    if (!replaced) plan.env_text.emplace_back(entry);
  }
  for (const auto& [n, v] : command.env) plan.env_text.push_back(n + "=" + v);
  for (auto& a : plan.argv_text) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_text) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

void close_from(unsigned int first, unsigned int last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Kernels before 5.9: close one by one up to the descriptor limit.
  long max = ::sysconf(_SC_OPEN_MAX);
  unsigned int end = max > 0 && static_cast<unsigned long>(max) - 1 < last ? static_cast<unsigned int>(max - 1) : last;
  for (unsigned int fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

// In the grandchild: tell the starter its pid through `report`, then become the program, or
// report errno after the pid and leave.
[[noreturn]] void become_program(const PreparedExec& plan, int report) {
  const std::int64_t pid = ::getpid();
  ssize_t told = ::write(report, &pid, sizeof pid);
  (void)told;
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);
  }
  int null = ::open("/dev/null", O_RDWR);
  int err = 0;
  if (null < 0) err = errno;
  for (int fd = 0; !err && fd <= 2; ++fd) {
    if (::dup2(null, fd) < 0) err = errno;
  }
  if (!err && !plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) err = errno;
  if (!err) {
    // Keep only the standard streams and the report pipe (closed by exec itself).
    const auto r = static_cast<unsigned int>(report);
    close_from(3, r - 1);
    close_from(r + 1, ~0U);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    err = errno;
  }
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<std::uint64_t> spawn_detached(const DetachedCommand& command) {
  PreparedExec plan = make_plan(command);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    int err = errno;
    return fail(ErrorCode::Io, fmt::format("pipe: {}", std::strerror(err)));
  }
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    return fail(ErrorCode::Io, fmt::format("fork: {}", std::strerror(err)));
  }
  if (child == 0) {
    // The middle process: a new session leader that leaves at once, so the program is adopted by
    // init and can never regain a controlling terminal.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) become_program(plan, report_write.get());
    if (grandchild < 0) {
      // No program: the starter is told why, negated, where the pid would be.
      std::int64_t told = -static_cast<std::int64_t>(errno);
      ssize_t ignored = ::write(report_write.get(), &told, sizeof told);
      (void)ignored;
    }
    ::_exit(0);
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  auto read_all = [&](void* into, std::size_t size) {
    ssize_t n;
    do {
      n = ::read(report_read.get(), into, size);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
  };
  std::int64_t told = 0;
  if (!read_all(&told, sizeof told)) return fail(ErrorCode::Io, fmt::format("{}: the starter ended early", plan.program));
  if (told <= 0) return fail(ErrorCode::Io, fmt::format("fork: {}", std::strerror(static_cast<int>(-told))));
  int err = 0;
  if (read_all(&err, sizeof err)) {
    return fail(ErrorCode::Io, fmt::format("{}: {}", plan.program, std::strerror(err)));
  }
  return static_cast<std::uint64_t>(told);
}

}  // namespace pelk

#include "support/program_end_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

namespace pelk::test {
namespace {

// Takes "+KIND VALUE" and "-KIND VALUE" lines on descriptor 3 until the test program's end closes
// it, then ends what carries a mark still held: a hang-up first, as a closed terminal gives (a
// login shell killed outright in its start-up files can leave their locks behind), and what is
// still there a moment later is killed. KIND "environ" or "cmdline" names the /proc file the value
// is a whole NUL-ended field of: the value reaches grep on its input, never as an argument, so grep
// itself carries no mark (the watcher runs with an environment of its own for the same reason).
// KIND "tree" holds "PID:START" (a server that rewrites its title, and with it what /proc shows of
// its arguments and environment): that process, when it still started then, and all below it.
constexpr const char* kWatcher = R"(exec 0<&3 3<&-
set -f
nl='
'
marks=''
while IFS= read -r line; do
  mark=${line#?}
  case $line in
    +*) marks=$marks$mark$nl ;;
    -*) kept='' dropped=''
        IFS=$nl
        for m in $marks; do
          if [ -z "$dropped" ] && [ "$m" = "$mark" ]; then dropped=1; else kept=$kept$m$nl; fi
        done
        unset IFS
        marks=$kept ;;
  esac
done
[ -n "$marks" ] || exit 0
carriers() {
  roots=''
  IFS=$nl
  for m in $marks; do
    set +f
    case ${m%% *} in
      tree) roots="$roots ${m#* }" ;;
      *) printf '%s\n' "${m#* }" | grep -lzxF -f - /proc/[0-9]*/"${m%% *}" 2>/dev/null |
           sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' ;;
    esac
    set -f
  done
  unset IFS
  [ -z "$roots" ] && return
  set +f
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v roots="$roots" '
    { s = $0; sub(/^.*\) /, "", s); split(s, f, " "); ppid[$1] = f[2]; start[$1] = f[20] }
    END {
      n = split(roots, r, " ")
      for (i = 1; i <= n; i++) { split(r[i], at, ":"); if (start[at[1]] == at[2]) keep[at[1]] = 1 }
      do { grew = 0; for (p in ppid) if (!(p in keep) && (ppid[p] in keep)) { keep[p] = 1; grew = 1 } } while (grew)
      for (p in keep) print p
    }'
  set -f
}
pids() { carriers | grep -vx "$$"; }
left=$(pids)
[ -n "$left" ] || exit 0
kill -s HUP $left 2>/dev/null
kill -s TERM $left 2>/dev/null
kill -s CONT $left 2>/dev/null
rounds=0
while left=$(pids); [ -n "$left" ]; do
  rounds=$((rounds + 1))
  [ $rounds -gt 40 ] && kill -s KILL $left 2>/dev/null
  [ $rounds -gt 1300 ] && exit 1
  sleep 0.05
done
)";

std::mutex g_mutex;
int g_watcher = -1;  // the write end; only this process holds it (closed on exec), so its end is the watcher's EOF

// A child forked without exec (a test's stand-in for a program that dies) lets go of its parent's
// watcher, which would otherwise wait for both to end, and starts its own when it marks something.
void forget_watcher_in_child() {
  if (g_watcher >= 0) ::close(g_watcher);
  g_watcher = -1;
  g_mutex.unlock();
}

// Starts the watcher in a session of its own, no child of this process: what ends the program's
// tree of processes (a test runner's time-out) must not end the watcher with it.
int watcher_locked() {
  if (g_watcher >= 0) return g_watcher;
  static const bool forks_handled = [] {
    ::pthread_atfork([] { g_mutex.lock(); }, [] { g_mutex.unlock(); }, forget_watcher_in_child);
    return true;
  }();
  (void)forks_handled;
  // The watcher gone, a write must fail here, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"/bin/sh", "-c", "/bin/sh -c \"$1\" pelk-test-end-watch &", "sh", kWatcher, nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};
  pid_t starter = 0;
  const int rc = ::posix_spawn(&starter, argv[0], &actions, &attr, const_cast<char* const*>(argv),
                               const_cast<char* const*>(envp));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return -1;
  }
  while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
  }
  return g_watcher = fds[1];
}

void tell(const std::string& line) {
  std::lock_guard lock(g_mutex);
  const int fd = watcher_locked();
  std::size_t done = 0;
  while (fd >= 0 && done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ProgramEndGuard::ProgramEndGuard(Mark kind, std::string value)
    : line_(std::string(kind == Mark::Environment ? "environ " : kind == Mark::Argument ? "cmdline " : "tree ") +
            std::move(value) + "\n") {
  tell("+" + line_);
}

std::string ProgramEndGuard::process_value(pid_t pid) {
  // "PID (comm) state ppid ...": the start time is the 22nd field, the 20th after the name.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto name_end = stat.rfind(") ");
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return fields ? std::to_string(pid) + ":" + field : std::string();
}

ProgramEndGuard::~ProgramEndGuard() { tell("-" + line_); }

}  // namespace pelk::test

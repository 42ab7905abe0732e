#include "platform/process_liveness.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace pelk {
namespace {

struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// /proc/PID/stat: the command name (field 2) is in parentheses and may hold anything, so the fields
// are counted from the last ')'; the state is field 3, the start time (ticks since boot) field 22.
std::optional<ProcStat> read_proc_stat(std::uint64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcStat stat;
  std::string skip;
  fields >> stat.state;
  for (int field = 4; field < 22 && fields >> skip; ++field) {
  }
  if (!(fields >> stat.start_ticks)) return std::nullopt;
  return stat;
}

}  // namespace

std::uint64_t current_process_start_mark() {
  static const std::uint64_t mark = [] {
    auto stat = read_proc_stat(static_cast<std::uint64_t>(::getpid()));
    return stat ? stat->start_ticks : 0;
  }();
  return mark;
}

bool process_still_runs(std::uint64_t pid, std::uint64_t start_mark) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  if (auto stat = read_proc_stat(pid)) {
    if (stat->state == 'Z' || stat->state == 'X') return false;
    return start_mark == 0 || stat->start_ticks == start_mark;
  }
  // No /proc entry for it (or no /proc at all): ask the system whether the id is taken.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace pelk

/*
 * Tells whether a process noted earlier still runs, comparing creation times as well as ids
 * because Windows reuses ids.
 */
#include "platform/process_liveness.h"

#include <windows.h>

namespace pelk {
namespace {

std::uint64_t creation_mark(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  // Zero stands for an unknown time.
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::uint64_t current_process_start_mark() {
  static const std::uint64_t mark = creation_mark(::GetCurrentProcess());
  return mark;
}

bool process_still_runs(std::uint64_t pid, std::uint64_t start_mark) {
  if (pid == 0 || pid > 0xFFFFFFFFull) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Being denied access shows that the process exists; other errors count as not running.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool runs = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  // A caller without a mark passes 0 and gets the check by id alone.
  if (runs && start_mark != 0) runs = creation_mark(process) == start_mark;
  ::CloseHandle(process);
  return runs;
}

}  // namespace pelk

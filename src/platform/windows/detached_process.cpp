#include "platform/detached_process.h"

#include "platform/windows/process_start.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace pelk {

Result<std::uint64_t> spawn_detached(const DetachedCommand& command) {
  // The child's streams are the null device: it must not hold the starter's console or pipes open.
  win::UniqueHandle null_in(win::open_null_device(false)), null_out(win::open_null_device(true));
  if (!null_in || !null_out) return fail(ErrorCode::Io, win::last_error_text());
  // Our own standard handles stay out of every child from now on, so a caller that waits for the
  // end of our output (a pipe) is not kept waiting by the detached process.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  std::vector<std::string> words{win::narrow(command.program.native())};
  words.insert(words.end(), command.args.begin(), command.args.end());
  win::ProcessStart start{.application = command.program.native(),
                          .command_line = win::command_line(words),
                          .set_env = command.env,
                          .std_in = null_in.get(),
                          .std_out = null_out.get(),
                          .std_err = null_out.get(),
                          // No console (so no window either), no console signals from our
                          // group, and not ended with a job object we may be in.
                          .flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB,
                          .cwd = command.cwd.native()};
  auto started = win::start_process(start);
  if (!started) {
    // A job that does not allow breaking away refuses that flag: start inside the job then.
    start.flags &= ~DWORD{CREATE_BREAKAWAY_FROM_JOB};
    started = win::start_process(start);
  }
  if (!started) return fail(started.error());
  ::CloseHandle(started->hThread);
  ::CloseHandle(started->hProcess);
  return static_cast<std::uint64_t>(started->dwProcessId);
}

}  // namespace pelk

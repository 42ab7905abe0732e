#include "platform/piped_child.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/windows/process_start.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

using win::UniqueHandle;

// Asio's stream_handle needs overlapped handles, which anonymous pipes are not: each pipe is a
// named pipe of a unique name with one instance. Our end is overlapped; the child's end is a
// plain inheritable handle.
struct Pipe {
  UniqueHandle ours, theirs;
};

Result<Pipe> make_pipe(bool child_reads) {
  static std::atomic<unsigned> counter{0};
  const auto name = win::wide(fmt::format(R"(\\.\pipe\pelk-child-{}-{})", ::GetCurrentProcessId(), counter++));
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  Pipe p;
  p.ours.reset(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                  65536, 65536, 0, nullptr));
  if (!p.ours) return fail(ErrorCode::Io, win::last_error_text());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.theirs.reset(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                               0, nullptr));
  if (!p.theirs) return fail(ErrorCode::Io, win::last_error_text());
  return p;
}

// The job of each running child: closing it ends the child and everything the child started.
std::mutex jobs_mutex;
std::map<ChildProcessId, HANDLE>& jobs() {
  static std::map<ChildProcessId, HANDLE> table;
  return table;
}

}  // namespace

Result<PipedChild> spawn_piped_child(const std::vector<std::string>& words) {
  if (words.empty()) return fail(ErrorCode::Io, win::error_text(ERROR_FILE_NOT_FOUND));
  auto in = make_pipe(true);
  if (!in) return fail(in.error());
  auto out = make_pipe(false);
  if (!out) return fail(out.error());
  auto err = make_pipe(false);
  if (!err) return fail(err.error());

  // Kill-on-close: should this process end in any way, the system closes the job and the child
  // (a ProxyCommand holding a network connection) goes with it.
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(ErrorCode::Io, win::last_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail(ErrorCode::Io, win::last_error_text());
  }

  // Suspended until it is in the job, so nothing it starts can escape it. No console of its
  // own: it talks through the pipes.
  auto started = win::start_process(win::ProcessStart{.command_line = win::command_line(words),
                                                      .std_in = in->theirs.get(),
                                                      .std_out = out->theirs.get(),
                                                      .std_err = err->theirs.get(),
                                                      .flags = CREATE_SUSPENDED | CREATE_NO_WINDOW});
  if (!started) return fail(started.error());
  UniqueHandle process(started->hProcess), thread(started->hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    auto text = win::last_error_text();
    ::TerminateProcess(process.get(), 1);
    return fail(ErrorCode::Io, text);
  }
  ::ResumeThread(thread.get());

  const ChildProcessId id = started->dwProcessId;
  {
    std::lock_guard lock(jobs_mutex);
    jobs()[id] = job.release();
  }
  return PipedChild{in->ours.release(), out->ours.release(), err->ours.release(), id};
}

void kill_child(ChildProcessId id) {
  HANDLE job = nullptr;
  {
    std::lock_guard lock(jobs_mutex);
    auto it = jobs().find(id);
    if (it == jobs().end()) return;
    job = it->second;
    jobs().erase(it);
  }
  // The system reaps the processes; nothing here waits for them.
  ::TerminateJobObject(job, 1);
  ::CloseHandle(job);
}

}  // namespace pelk

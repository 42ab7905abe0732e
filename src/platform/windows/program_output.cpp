#include "platform/program_output.h"

#include <thread>

#include "platform/windows/process_start.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

using win::UniqueHandle;

// An inheritable copy of one of our standard handles, or none when we have none.
UniqueHandle inheritable_std_handle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

}  // namespace

Result<CapturedOutcome> run_captured(const CapturedRun& run) {
  HANDLE read_raw = nullptr, write_raw = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return fail(ErrorCode::Io, win::last_error_text());
  UniqueHandle read_end(read_raw), write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle in = run.quiet ? UniqueHandle(win::open_null_device(false)) : inheritable_std_handle(STD_INPUT_HANDLE);
  UniqueHandle err = run.quiet ? UniqueHandle(win::open_null_device(true)) : inheritable_std_handle(STD_ERROR_HANDLE);

  // In a job of its own, so a time limit ends whatever it started too and the pipe sees its end.
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(ErrorCode::Io, win::last_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::vector<std::string> words{win::narrow(run.program.native())};
  words.insert(words.end(), run.args.begin(), run.args.end());
  auto started = win::start_process(win::ProcessStart{.application = run.search_path ? L"" : run.program.native(),
                                                      .command_line = win::command_line(words),
                                                      .drop_env = run.drop_env,
                                                      .std_in = in.get(),
                                                      .std_out = write_end.get(),
                                                      .std_err = err.get(),
                                                      .flags = CREATE_SUSPENDED | CREATE_NO_WINDOW});
  write_end.reset();
  if (!started) return fail(started.error());
  UniqueHandle process(started->hProcess), thread(started->hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());

  CapturedOutcome outcome;
  // Read on a thread of its own while this one keeps the time: a chatty program never blocks.
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      if (outcome.output.size() < run.output_limit) outcome.output.append(buf, n);
    }
  });
  const DWORD wait = run.time_limit ? static_cast<DWORD>(run.time_limit->count()) : INFINITE;
  if (::WaitForSingleObject(process.get(), wait) == WAIT_TIMEOUT) {
    outcome.timed_out = true;
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    outcome.exit_code = static_cast<int>(code);
    // Anything it left running would hold the pipe open and keep the reader waiting.
    ::TerminateJobObject(job.get(), 0);
  }
  reader.join();
  return outcome;
}

}  // namespace pelk

// pelk_exit_code_runner CODE_FILE PROGRAM [ARG...]: runs PROGRAM with this process's standard
// streams, waits for its end and writes its exit code to CODE_FILE before exiting with it.
//
// The end-to-end script needs this because Wine 8 kills a process with SIGKILL when it is still
// there one second after its last thread ended: on a loaded machine a program that printed all its
// output and exited cleanly can reach its Unix parent as "killed", its Windows exit code lost. The
// code Wine's server recorded is what GetExitCodeProcess returns, and the file keeps it even if this
// runner is killed the same way on its own way out.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/process_start.h"
#include "platform/windows/wide_text.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "pelk_exit_code_runner: %s\n", what.c_str());
  return 125;
}

HANDLE inheritable(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

bool write_code(const std::wstring& path, DWORD code) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text = std::to_string(code) + "\n";
  DWORD written = 0;
  bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  return ::CloseHandle(file) && ok;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return fail("usage: pelk_exit_code_runner CODE_FILE PROGRAM [ARG...]");
  std::wstring code_file = argv[1];
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) words.push_back(pelk::win::narrow(argv[i]));
  ::LocalFree(argv);

  pelk::win::ProcessStart start;
  start.application = pelk::win::wide(words.front());
  start.command_line = pelk::win::command_line(words);
  start.std_in = inheritable(STD_INPUT_HANDLE);
  start.std_out = inheritable(STD_OUTPUT_HANDLE);
  start.std_err = inheritable(STD_ERROR_HANDLE);
  if (!start.std_in || !start.std_out || !start.std_err) start.std_in = start.std_out = start.std_err = nullptr;
  auto started = pelk::win::start_process(start);
  if (!started) return fail("cannot start " + words.front() + ": " + started.error().message);

  ::CloseHandle(started->hThread);
  DWORD code = 0;
  if (::WaitForSingleObject(started->hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(started->hProcess, &code)) {
    return fail("lost the program's exit: " + pelk::win::error_text(::GetLastError()));
  }
  ::CloseHandle(started->hProcess);
  if (!write_code(code_file, code)) return fail("cannot write " + pelk::win::narrow(code_file));
  return static_cast<int>(code);
}

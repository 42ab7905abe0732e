#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/windows/wide_text.h"
#include "winproc_child.h"

namespace pelk::test {

std::filesystem::path winproc_test_program() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::filesystem::path(std::wstring(buf, n));
}

std::optional<int> run_winproc_child(int argc, char** argv) {
  const std::string_view mode = argv[1];
  if (mode == "--echo-lines") {
    // Every line of standard input back on standard output, and marked on standard error.
    std::string line;
    while (std::getline(std::cin, line)) {
      std::cout << "got:" << line << std::endl;
      std::cerr << "err:" << line << std::endl;
    }
    return 0;
  }
  if (mode == "--print") {
    // The arguments as this program's parser read them, one a line, each between brackets.
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    const char* var = std::getenv("PELK_WINPROC_VAR");
    std::printf("var=%s\n", var ? var : "(unset)");
    return kPrintExitCode;
  }
  if (mode == "--hang") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "--report" && argc >= 3) {
    // For the detached start: what it was given, written to a file the test waits for.
    std::ofstream out(std::filesystem::path(win::wide(argv[2])), std::ios::binary);
    for (int i = 3; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    const char* var = std::getenv("PELK_WINPROC_VAR");
    out << "var=" << (var ? var : "(unset)") << "\n";
    out << "console=" << (::GetConsoleWindow() ? "yes" : "no") << "\n";
    wchar_t cwd[MAX_PATH * 4];
    DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd);
    out << "cwd=" << win::narrow(std::wstring(cwd, n)) << "\n";
    out << "pid=" << ::GetCurrentProcessId() << "\n";
    out << "END\n";
    return 0;
  }
  if (mode == "--wait-event" && argc >= 4) {
    // Runs until the test says so: signals `started`, then waits for `finish`.
    HANDLE started = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, win::wide(argv[2]).c_str());
    HANDLE finish = ::OpenEventW(SYNCHRONIZE, FALSE, win::wide(argv[3]).c_str());
    if (!started || !finish) return 2;
    ::SetEvent(started);
    ::WaitForSingleObject(finish, INFINITE);
    return 0;
  }
  return std::nullopt;
}

}  // namespace pelk::test

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--") && !std::string_view(argv[1]).starts_with("--gtest")) {
    if (auto code = pelk::test::run_winproc_child(argc, argv)) return *code;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The test program doubles as the child that the process tests start: `main` hands a command line
// that begins with one of these modes to run_winproc_child instead of GoogleTest.
#pragma once

#include <filesystem>
#include <optional>

namespace pelk::test {

// The exit code of a child mode, or none when argv names no mode.
std::optional<int> run_winproc_child(int argc, char** argv);

// This test program's own file.
std::filesystem::path winproc_test_program();

inline constexpr int kPrintExitCode = 3;

}  // namespace pelk::test

// Running a short-lived program and keeping what it prints on standard output: the update's
// self-test of a new program file and the Git Bash folder query. Nothing is written to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelk {

struct CapturedRun {
  // A path; with `search_path`, a bare name looked up in PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  bool search_path = false;
  // Standard input and standard error on the null device; else they are the caller's.
  bool quiet = false;
  // Variables the program does not inherit (names, without "=").
  std::vector<std::string> drop_env;
  // Killed when it runs longer; none waits for it to end however long it takes.
  std::optional<std::chrono::milliseconds> time_limit;
  // Output past this many bytes is read and dropped, so a chatty program never blocks.
  std::size_t output_limit = 1u << 20;
};

struct CapturedOutcome {
  bool timed_out = false;
  // When it ended by itself: its exit code, or the signal that ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string output;
};

// Fails with IO and the system's text alone when the program cannot be started.
Result<CapturedOutcome> run_captured(const CapturedRun& run);

}  // namespace pelk

// Starting a program that outlives its starter: the stand-in for a detached Windows process.
// The program runs in a session of its own (double fork and setsid), with its standard streams on
// /dev/null, no other inherited descriptor, a clear signal mask and default signal handlers, in the
// folder the caller names (so it does not pin the starter's working folder for its whole life).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace pelk {

struct DetachedCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  // Set (or replaced) on top of the caller's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The folder it starts in; empty: the caller's.
  std::filesystem::path cwd;
};

// Starts the command and returns its process id once it has been executed, without waiting for it.
// Fails with IO and the system's text when the process cannot be created, the folder cannot be
// entered or the program cannot be run.
Result<std::uint64_t> spawn_detached(const DetachedCommand& command);

}  // namespace pelk

// Starting a program that outlives its starter: the stand-in for a detached Windows process.
// The program runs in a session of its own (double fork and setsid), with its standard streams on
// /dev/null, no other inherited descriptor, a clear signal mask and default signal handlers.
#pragma once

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
};

// Starts the command and returns once it has been executed, without waiting for it. Fails with
// IO and the system's text when the process cannot be created or the program cannot be run.
Result<void> spawn_detached(const DetachedCommand& command);

}  // namespace pelk

// A child program whose standard input, output and error are pipes to this process (a
// ProxyCommand): starting it and ending it. platform/pipe_stream.h reads and writes the pipes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelk {

// One end of a pipe as the system names it (a descriptor here, a HANDLE on Windows).
#ifdef _WIN32
using NativePipe = void*;
#else
using NativePipe = int;
#endif
using ChildProcessId = std::int64_t;

struct PipedChild {
  NativePipe to_child{};    // its standard input
  NativePipe from_child{};  // its standard output
  NativePipe errors{};      // its standard error
  ChildProcessId id = 0;
};

// Starts `words[0]`, looked up on PATH, with `words` as its arguments, this process's
// environment, default signal handling and no other inherited descriptor. Fails with IO and
// the system's text when the pipes cannot be made or the program cannot be started.
Result<PipedChild> spawn_piped_child(const std::vector<std::string>& words);

// Kills the child at once and collects its exit status in the background, never waiting here.
void kill_child(ChildProcessId id);

}  // namespace pelk

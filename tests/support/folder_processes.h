// The processes a test's pelk leaves running beyond the command that started them (its daemon, a
// detached update run and what that starts), found by the folder their command line names, so a
// fixture ends them however the test ended and whoever started them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace pelk::test {

// The live processes whose program lies in `folder` or whose `--home` is `folder`.
std::vector<pid_t> processes_of_folder(const std::filesystem::path& folder);

// Kills those processes until none is left and waits until they are gone: a detached run killed
// before it started its own child starts none, and one it started meanwhile is found next round.
void end_processes_of_folder(const std::filesystem::path& folder);

}  // namespace pelk::test

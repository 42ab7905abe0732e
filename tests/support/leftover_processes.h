// The processes a test leaves running beyond the command that started them: a pelk daemon or
// detached update run, a job and what it left behind, found by the folder their command line names
// or by the environment the test's sshd gave them, so a fixture ends them however the test ended
// and whoever started them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelk::test {

// The live processes whose program lies in `folder`, whose `--home` is `folder`, or that name an
// absolute path in it as an argument.
std::vector<pid_t> processes_of_folder(const std::filesystem::path& folder);

// The live processes started with `assignment` ("NAME=value") in their environment.
std::vector<pid_t> processes_with_environment(const std::string& assignment);

// Kills what `find` gives, with the members of the sessions and process groups they lead, until it
// gives nothing, and waits until they are gone: a detached run killed before it started its own
// child starts none, and one it started meanwhile is found next round.
void end_processes(const std::function<std::vector<pid_t>()>& find);

inline void end_processes_of_folder(const std::filesystem::path& folder) {
  end_processes([&] { return processes_of_folder(folder); });
}

}  // namespace pelk::test

// Runs a child program to completion for tests: argv, extra environment, stdin text.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace pelk::test {

struct ProcessResult {
  int exit_code = -1;   // exit status, or 128+N when killed by signal N
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;      // set (overrides) in the child's environment
  std::vector<std::string> unset_env;          // removed from the child's environment
  std::string stdin_text;
  std::string cwd;
  // In a session of its own: no controlling terminal, so nothing it runs can reach /dev/tty (a
  // library prompt there would wait for the person at the test's terminal).
  bool new_session = false;
  // The child is killed after this: twice the hang limit, so that time-outs of its own report first.
  int timeout_ms = 120000;
  // Its standard output and error are a pipe nobody reads any more, as for a command whose channel
  // is gone: its first write there meets SIGPIPE, at its default as an SSH server leaves it (the
  // result then holds no output).
  bool output_gone = false;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The path of the pelk binary built with these tests.
std::string pelk_binary();

// Whether a process still runs on this machine (a zombie has ended; only its parent has not looked yet).
bool process_runs(pid_t pid);

// The live (not zombie) processes whose session or process group is `leader`, from /proc.
std::vector<pid_t> session_or_group_members(pid_t leader);

}  // namespace pelk::test

// A child left running while the test acts on it (signals it, holds what it waits for), in a
// process group of its own; for tests of what a script does when it is ended partway.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk::test {

class StartedProcess {
 public:
  // Starts `argv` with the options' environment, folder and SIGPIPE rule (`output_gone`: its
  // outputs a pipe nobody reads; else both go to a file read by output()). Its standard input gets
  // `stdin_text`, then ends, unless `hold_stdin`: then it stays open, empty after the text, until
  // close_stdin() or wait().
  StartedProcess(const std::vector<std::string>& argv, const ProcessOptions& options, bool hold_stdin = false);
  // Kills the group of one still running.
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Sends `signal` to its whole group, as a hang-up or a stop of its session would.
  void signal_group(int signal) const;
  void close_stdin();
  // Its exit status (128+N when signal N ended it), once it ended: -1 when it did not within the
  // hang limit (it is then killed).
  int wait();
  // What it wrote to its outputs, once it ended.
  std::string output() const;

 private:
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  int status_ = -1;
  bool ended_ = false;
  TempDir output_dir_{"pelk-started"};
  bool output_kept_ = false;
};

}  // namespace pelk::test

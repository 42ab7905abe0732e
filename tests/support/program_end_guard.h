// What a fixture starts that would outlive the test program if the fixture's own clean-up never
// ran (an abort, a crash, a kill from outside): a watcher process of its own session learns a mark
// of each (a variable in the environment, an argument, a process and all below it), and once the
// program has ended, however it ended, it ends every process that still carries a mark. A fixture
// that ended its processes itself takes its mark back.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelk::test {

class ProgramEndGuard {
 public:
  enum class Mark {
    Environment,  // "NAME=value" among the process's variables
    Argument,     // one of the process's arguments, whole
    Tree,         // process_value(pid): that process and every one below it
  };
  ProgramEndGuard(Mark kind, std::string value);
  ~ProgramEndGuard();
  ProgramEndGuard(const ProgramEndGuard&) = delete;
  ProgramEndGuard& operator=(const ProgramEndGuard&) = delete;

  // A running process as a Tree mark names it: its id and start time, so that another process
  // given the same id later is never taken for it. Empty once it is gone.
  static std::string process_value(pid_t pid);

 private:
  std::string line_;
};

}  // namespace pelk::test

// A host's `cat` held partway, for an sshd of a test: the `cat` first on its sessions' PATH, when it
// writes into a file write's staging file ("*.pelk-tmp-*"), lets the first bytes of its input
// through, says so and waits for the test, and then ends as if its input had ended there. A write
// whose channel is cut while it is held is then cut at that byte however fast the machine runs.
// Every other `cat` is the system's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace pelk::test {

class CatGate {
 public:
  CatGate();
  // Opens the gate: no cat it holds outlives the test.
  ~CatGate();
  CatGate(const CatGate&) = delete;
  CatGate& operator=(const CatGate&) = delete;

  // Whether this machine has the cat, head and bash the gate runs.
  bool available() const { return !cat_.empty(); }
  // "PATH=..." with the gate's cat first, quoted as one word of the test sshd's one SetEnv line.
  std::string path_entry() const;
  // The next staging cat lets `pass_bytes` through, then holds.
  void arm(std::uintmax_t pass_bytes);
  // The pid of the cat held since the last arm(), once it holds (0 when none came within the
  // hang limit).
  pid_t wait_held() const;
  // Lets the cat held since the last arm() end.
  void open();

 private:
  TempDir dir_{"pelk-cat-gate"};
  std::string cat_;
  int round_ = 0;
};

}  // namespace pelk::test

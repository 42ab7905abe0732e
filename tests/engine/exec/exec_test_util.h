// A test suite with one real sshd for all its tests, which the exec and operation tests share.
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "support/async_run.h"
#include "support/sshd.h"

namespace pelk::test {

// A sleep of `seconds` that only this test process starts: its length ends in the process id, so
// that a count of the machine's processes running it ("ps -A -o args=") never counts another
// test's (the same test under the other sshd, or a suite in another checkout, at the same time).
inline std::string own_sleep(int seconds) { return fmt::format("sleep {}.{}", seconds, ::getpid()); }
// A command printing how many processes run one of the `own_sleep`s of these lengths.
inline std::string count_own_sleeps(std::initializer_list<int> lengths) {
  std::string patterns;
  for (int seconds : lengths) patterns += fmt::format(" -e '^sleep {}\\.{}$'", seconds, ::getpid());
  return "ps -A -o args= | grep -c" + patterns + " || true";
}

// One server for every test of the suite `Suite` (started once, stopped after the last test).
template <class Suite>
class SshdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = Sshd::start(); }
  static void TearDownTestSuite() { sshd_.reset(); }
  static Sshd& sshd() { return *sshd_; }

 private:
  static inline std::unique_ptr<Sshd> sshd_;
};

}  // namespace pelk::test

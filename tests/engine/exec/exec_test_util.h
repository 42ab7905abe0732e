// A test suite with one real sshd for all its tests, which the exec and operation tests share.
#pragma once

#include <memory>

#include "support/async_run.h"
#include "support/sshd.h"

namespace pelk::test {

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

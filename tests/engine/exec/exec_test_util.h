// Helpers the exec and operation tests share: a pause that keeps to the g++ 12 co_await rule, and a
// test suite with one real sshd for all its tests.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/sshd.h"

namespace pelk::test {

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;  // never inside a larger co_await expression
  asio::steady_timer timer(executor, d);
  co_await timer.async_wait(asio::use_awaitable);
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

// Standard output and standard error of the code that runs while a Captured lives, for the
// printers that write through the console writers.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace pelk::cli::test {

// Standard output and standard error of what runs between its construction and the first read.
class Captured {
 public:
  Captured() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~Captured() { take(); }
  const std::string& out() { return take(), out_; }
  const std::string& err() { return take(), err_; }

 private:
  void take() {
    if (taken_) return;
    taken_ = true;
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
  }
  bool taken_ = false;
  std::string out_, err_;
};

}  // namespace pelk::cli::test

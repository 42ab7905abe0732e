// What the printer tests share: the output of the code that runs while a Captured lives (the
// printers write through the console writers), and a finished exec result to vary.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/protocol/exec_result.h"

namespace pelk::cli::test {

// One host's result: ended with `code` after 1234 ms, with the two captured texts.
inline ExecResult exec_result(std::string host, std::int64_t code, std::string out = "", std::string err = "") {
  ExecResult r;
  r.host = std::move(host);
  r.exit_code = code;
  r.stdout_.text = std::move(out);
  r.stderr_.text = std::move(err);
  r.duration_ms = 1234;
  r.execution_state = std::string(kExecCompleted);
  return r;
}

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

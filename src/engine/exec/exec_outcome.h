// What one run of a command on an exec channel gave, before it becomes the host's ExecResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/text/truncate.h"  // Truncated

namespace pelk {

struct CapturedStreams {
  Truncated out;
  Truncated err;
  // "gbk" when a capture took undeclared output for GBK (standard output's guess first).
  std::optional<std::string> detected_encoding;
};

struct ExecOutcome {
  std::string stdout_bytes;  // in-memory runs only, without the process-id marker line
  std::string stderr_bytes;
  std::optional<std::string> signal;  // as exec_signal_name writes it
  std::optional<CapturedStreams> captures;  // present exactly for captured runs
  // A captured run whose connection was lost after the command was sent: the output survives.
  std::optional<Error> error;
  std::optional<std::uint32_t> exit_status;
  std::chrono::nanoseconds elapsed{0};
  bool timed_out = false;
  bool killed = false;  // the kill step proved the process group gone
  bool cancelled = false;
};

}  // namespace pelk

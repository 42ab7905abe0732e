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
  // "gbk" or "utf-16le"/"utf-16be" when a capture guessed undeclared output's character set
  // (standard output's guess first).
  std::optional<std::string> detected_encoding;
  // A stream began with a UTF-16 byte-order mark but did not read as UTF-16: its bytes were kept.
  bool utf16_mark_ignored = false;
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
  // The kill step found the process group gone before it signalled anything: the command had
  // ended on its own after its time-out or cancel, and nothing was killed.
  bool ended_before_kill = false;
  bool cancelled = false;
};

}  // namespace pelk

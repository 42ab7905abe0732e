// The one place a command goes over the wire: a planned command run once on a new session channel,
// its output streamed into captures (or kept in memory for internal callers), its end, time-out or
// cancel reported, and a timed-out or cancelled command's remote process group killed by a second,
// short command. A command is never sent twice; every failure after the exec request went out says
// that it may have run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/exec/exec_outcome.h"
#include "engine/exec/operation_shared.h"
#include "engine/exec/output_capture.h"
#include "engine/exec/remote_command.h"
#include "engine/ssh/channel.h"
#include "engine/ssh/channel_source.h"

namespace pelk {

struct ExecCapture {
  CaptureOptions options;                      // options.label names the host
  std::shared_ptr<OperationShared> operation;  // its cancel flag and progress map, for an operation's host
};

struct ExecRequest {
  std::string script;  // a plan's script; wrapped here for the posix and the login shell
  std::string stdin_bytes;
  SudoSetting sudo;  // the kill step runs under sudo too when the command did
  std::uint64_t timeout_ms = 100000;  // counted from the exec request; past a century: none
  bool pty = false;
  std::optional<ExecCapture> capture;  // none: output kept in memory (capped at 64 MiB a stream)
  // The cancel flag of a run kept in memory (a captured run follows its operation's): raised, the
  // command is not sent, or its process group is killed.
  std::shared_ptr<OperationShared> cancel;
};

struct ExecTimings {
  std::chrono::milliseconds lost_grace{200};  // second look at a connection that may be closing
  std::chrono::milliseconds kill_limit{15000};
};

// Runs one command. Errors before the exec request went out mean it did not run: CONNECT (no channel,
// or the terminal request failed) or USAGE "cancelled before the command was sent". After it: REMOTE
// (refused by the server, or "connection lost after the command was sent ..."); with capture a lost
// connection is kept in the outcome's error so the output survives.
asio::awaitable<Result<ExecOutcome>> exec_on_channel(ChannelSource source, ExecRequest request,
                                                     ExecTimings timings = {});

// Internal commands (jobs, files, probes): in-memory output, no sudo.
asio::awaitable<Result<ExecOutcome>> exec_capture(ChannelSource source, std::string script, std::string stdin_bytes,
                                                  std::chrono::milliseconds timeout, bool pty);
// exec_capture without input or terminal: standard output as text, or TIMEOUT "remote command timed
// out after {n}s", or REMOTE "remote command failed (exit {status}): {stderr}".
asio::awaitable<Result<std::string>> exec_capture_checked(ChannelSource source, std::string script,
                                                          std::chrono::milliseconds timeout);

// The held-back start of standard output: removes the wrapper's "\x1ePELK_PID={n}" line and gives
// n. The first such line counts wherever it stands: a login that prints text first ("Welcome",
// with or without a line end) moves it, and that text stays as output, as a line of its own.
// An id of 0 or 1 is never given (a kill of it would reach every process the user may signal).
struct PidLine {
  bool found = false;
  std::uint32_t pid = 0;
};
PidLine take_pid_line(std::string& held);
// Whether the held text holds the wrapper's whole line yet (its line end included).
bool holds_pid_line(std::string_view held);

inline constexpr std::size_t kMarkerHoldLimit = 4097;
inline constexpr std::size_t kMemoryStreamCap = 67108864;

}  // namespace pelk

// How the exec-based file commands reach a host: one POSIX script handed to `sh -c` on an exec
// channel of the host's pooled connection, under sudo when asked (the stored password fed first on
// standard input), with a time limit, and the sudo password masked in what comes back.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/credentials.h"  // SudoDecision
#include "engine/exec/exec_channel.h"
#include "engine/exec/exec_outcome.h"

namespace pelk {

// Whether a file request runs under sudo (asked for, and the host's user is not "root") and the
// host's stored sudo password.
using SudoArg = SudoDecision;

inline constexpr std::chrono::seconds kFileOpTimeout{120};

// What a script's standard output is for: shown to the caller, with the sudo password masked, or
// only worked on (an edit's read: masking would change the bytes it hashes and writes back, and
// whatever it shows from them is masked by the edit itself).
enum class FileOpOutput { Shown, WorkedOn };

// Runs `script` once. A reached time limit is TIMEOUT "remote file operation timed out after {n}s"
// (what the host did before it is not reported); channel and connection errors pass unchanged.
// Standard error, and standard output when it is shown, have the plan's secret values masked.
asio::awaitable<Result<ExecOutcome>> run_remote_file_op(ChannelSource source, std::string script,
                                                        std::string stdin_bytes, SudoArg sudo,
                                                        std::chrono::seconds timeout = kFileOpTimeout,
                                                        FileOpOutput output = FileOpOutput::Shown);

// True only for an outcome that reported exit status 0.
inline bool file_op_succeeded(const ExecOutcome& outcome) { return outcome.exit_status && *outcome.exit_status == 0; }

}  // namespace pelk

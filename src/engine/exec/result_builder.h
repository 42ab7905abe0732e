// Turns one host's run into the ExecResult the agent reads: the previews, the one hint that explains
// a sudo failure, a time-out, a cancel or lost output, and whether the command's end is known.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/exec_result.h"
#include "engine/exec/exec_outcome.h"

namespace pelk {

struct ExecResultInputs {
  std::string host;
  std::vector<std::string> secrets;      // masked in in-memory output
  std::optional<std::string> encoding;   // the host's output encoding label
  std::uint64_t max_output = 16000;      // preview limit of in-memory output
  std::filesystem::path data_dir;        // over-long in-memory output is saved in its `outputs`
  std::uint64_t timeout_ms = 0;          // the limit the run was given
};

// Never fails; a file that cannot be saved only changes a preview's marker.
ExecResult build_exec_result(const ExecResultInputs& inputs, ExecOutcome outcome);

}  // namespace pelk

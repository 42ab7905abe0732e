// CreateProcessW with a pipe for standard output comes with the Windows step.
#include "platform/program_output.h"

#include "platform/not_yet.h"

namespace pelk {

Result<CapturedOutcome> run_captured(const CapturedRun&) {
  return fail(not_available_yet("running a program for its output"));
}

}  // namespace pelk

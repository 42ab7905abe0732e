// How the session commands show what a session call observed: the received JSON under --json, else the
// compact text view closed by the footer line "[pelk NAME STATE ...]", and the exit code that tells an
// agent whether the command is done (its code), waiting at a prompt, still running (124) or cut off (69).
#pragma once

#include <string>

#include "core/error.h"
#include "core/json/value_fwd.h"

namespace pelk {

struct ObservationOutput {
  std::string text;  // what goes to standard output
  int exit_code = 0;
};

// `expect_completion` is set for `session run`, whose command is expected to finish. A result that does
// not read as an Observation is INTERNAL "unexpected response: {}" and prints nothing.
Result<ObservationOutput> render_observation(const JsonValue& result, bool json, bool expect_completion);

// Writes render_observation's text to standard output in one piece and returns the exit code.
Result<int> print_observation(bool json, const JsonValue& result, bool expect_completion);

}  // namespace pelk

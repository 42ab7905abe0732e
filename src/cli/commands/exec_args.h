// `pelk exec HOST [OPTIONS] [--] COMMAND...`: the arguments and the record they fill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// Holds the arguments as typed, before plan_exec works them out; an empty optional means the
// option was not given.
struct ExecArgs {
  std::string host;
  std::vector<std::string> command;
  std::optional<std::string> timeout;
  bool sudo = false;
  std::optional<std::string> cwd;
  // Unparsed K=V texts, one per use of the option.
  std::vector<std::string> env;
  // Unparsed VAR=SECRET_NAME texts: they carry the name of a stored secret, not its value.
  std::vector<std::string> env_secret;
  // Takes precedence over `from_stdin` when both are set.
  std::optional<std::filesystem::path> stdin_file;
  bool from_stdin = false;
  std::optional<std::uint64_t> max_output;
  bool pty = false;
  std::optional<std::string> encoding;
  std::optional<std::uint64_t> parallel;
  bool no_wait = false;
  std::optional<std::string> yield_time;
  std::optional<std::string> id;

  bool operator==(const ExecArgs&) const = default;
};

extern const CommandSpec kExecCommand;

Result<ExecArgs> exec_args_from_matches(Matches& m);

}  // namespace pelk::cli

// The command runner: prepares what every command needs (the data folder, the configuration, the
// event log, the repaired remote arguments), then runs the arm of the command's row in
// cli/command_table.h. The arm's outcome, an exit code or an Error, is the runner's; main prints
// and maps it.
#pragma once

#include <string>
#include <string_view>

#include "cli/command_context.h"
#include "cli/commands/cli.h"
#include "core/error.h"

namespace pelk::cli {

Result<int> run_command(Cli& cli);

// The command's name and, when it has one, its subcommand's: "host add", "exec", "config import".
std::string command_path(const CliCommand& command);

// INTERNAL "`pelk {command}` is not available in this build yet": the answer of a command whose
// arm has not joined this build.
Error not_available_error(std::string_view command);

}  // namespace pelk::cli

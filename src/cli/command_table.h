// The top-level commands, one row each in help order: the command's definition, the reader that
// takes its record out of the parsed command line, and the arm that runs it. A new command is one
// row (cli/command_table.cpp) and its record in CliCommand's list, which the build holds to the rows.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "cli/commands/cli.h"
#include "core/error.h"

namespace pelk::cli {

struct CommandContext;

inline constexpr std::size_t kCommandCount = std::variant_size_v<decltype(CliCommand::value)>;

struct CommandRow {
  std::size_t alternative;  // the CliCommand alternative it reads and runs: the row's own index
  const CommandSpec* spec;
  Result<CliCommand> (*read)(Matches& m);
  Result<int> (*run)(CliCommand& command, CommandContext& ctx);
};

extern const std::array<CommandRow, kCommandCount> kCommandRows;

// The rows' definitions in the same order: the root's subcommands.
extern const std::array<const CommandSpec*, kCommandCount> kTopLevelCommands;

// The row of the command named `name` in full (the parser gives the full name for an alias too);
// null for a name no row has.
const CommandRow* find_command_row(std::string_view name);

inline const CommandRow& command_row(const CliCommand& command) { return kCommandRows[command.value.index()]; }

}  // namespace pelk::cli

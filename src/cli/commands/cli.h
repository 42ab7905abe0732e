// The whole command line: the root `pelk` with its global options and 23 commands, the records a
// parsed command line is read into, and the one call main makes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/command_view.h"
#include "cli/args/matches.h"
#include "cli/args/parse_error.h"
#include "cli/commands/config_args.h"
#include "cli/commands/copy_args.h"
#include "cli/commands/credential_args.h"
#include "cli/commands/daemon_args.h"
#include "cli/commands/exec_args.h"
#include "cli/commands/file_args.h"
#include "cli/commands/forward_args.h"
#include "cli/commands/guide_args.h"
#include "cli/commands/host_args.h"
#include "cli/commands/job_args.h"
#include "cli/commands/mcp_args.h"
#include "cli/commands/operation_args.h"
#include "cli/commands/probe_args.h"
#include "cli/commands/session_args.h"

namespace pelk::cli {

// Exactly one of the 23 commands, in the order of the command table (cli/command_table.cpp: each
// command's definition, reader and arm), which the build holds to this list. The list is written out
// here rather than made from the table because the table names the arms, and this header stays below
// them: the parser and the argument checks use it without the engine the arms bring in.
struct CliCommand {
  std::variant<HostCmd, SecretCmd, KeyCmd, ExecArgs, OperationCmd, Mcp, SessionArgs, JobCmd, FileCmd, Cp, Upload,
               Download, Status, Perf, Diag, Logs, ForwardCmd, Audit, DaemonCmd, Config, Path, Update, Guide>
      value;

  // The command's name as typed in full ("operation" also when `op` was typed), from its row.
  std::string_view name() const;
  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  bool json = false;
  bool no_daemon = false;
  std::optional<std::filesystem::path> home;
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// The root definition, with the whole tree below it.
const CommandSpec& cli_command();

// "0.4.6 (build 20261030.113908)": what --version prints after the name; formed once.
const std::string& cli_version_text();

// Reads the command record out of the root's matches (after the global fields).
Result<CliCommand> commands_from_arg_matches(Matches& m);

// Parses the arguments after the program name. Fails with the text to print and its exit code:
// 0 for an explicit help or version request, 64 for every usage error.
std::expected<Cli, ParseFailure> parse_cli(std::span<const std::string_view> args, const EnvLookup& env);

// The process environment, for parse_cli.
EnvLookup process_env();

}  // namespace pelk::cli

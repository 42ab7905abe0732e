// The root command: name, version, about and after-help, the three hidden global options that are
// accepted in any position; its commands are the rows of the command table (cli/command_table.h).
#include "cli/commands/cli.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/args/parser.h"
#include "cli/command_table.h"
#include "cli/commands/read_util.h"
#include "core/build_info.h"
#include "platform/data_folder_text.h"

namespace pelk::cli {
namespace {

// The ids are the keys that parse_cli passes to take_flag and take_optional_path, so an id changed
// here must change there as well.
constexpr std::array<ArgSpec, 3> kGlobalArgs{{
    {.id = "json", .long_name = "json", .help = "Print structured JSON instead of compact text",
     .kind = ValueKind::Flag, .global = true, .hidden = true, .env = "PELK_JSON"},
    {.id = "no_daemon", .long_name = "no-daemon",
     .help = "Run in-process without the background daemon (no sessions/forwards)", .kind = ValueKind::Flag,
     .global = true, .hidden = true, .env = "PELK_NO_DAEMON"},
    {.id = "home", .long_name = "home", .value_name = "HOME",
     .help = "pelk home directory (config, hosts, logs) [default: " PELK_DEFAULT_DATA_FOLDER_TEXT "]",
     .kind = ValueKind::Path, .global = true, .hidden = true, .env = "PELK_HOME"},
}};

// The subcommands come from an array defined in command_table.cpp. constinit makes the build
// refuse a root that would need initialization at run time, so the order in which the two source
// files start up does not matter.
constinit const CommandSpec kRoot{
    .name = "pelk",
    .about = "SSH client for AI agents: managed hosts & secrets, persistent sessions, prompt automation, structured "
             "output.",
    .args = kGlobalArgs,
    .subcommands = kTopLevelCommands,
    .subcommand_required = true,
    .help_when_empty = true,
    .after_help = "Global options (any position): --json (structured output), --no-daemon (in-process; no "
                  "sessions/forwards), --home DIR (data dir; default " PELK_DEFAULT_DATA_FOLDER_TEXT "); "
                  "env PELK_JSON, PELK_NO_DAEMON, PELK_HOME.\nRun `pelk guide` for the agent manual.",
    .has_version = true,
};

// A reading failure is reported like a parse error, with the root's usage line.
ParseFailure reading_failure(const Error& e) {
  // Only the message is carried over. The error's own code gives way to Kind::Usage, so whatever
  // failed while reading, the process ends with the usage exit code.
  ParseErrorText text{.message = e.message, .usage = "pelk <COMMAND>"};
  return ParseFailure{ParseFailure::Kind::Usage, render_parse_error(text)};
}

}  // namespace

const CommandSpec& cli_command() { return kRoot; }

const std::string& cli_version_text() {
  // A local static is formed on the first call, even with several threads calling, and callers may
  // keep the reference until the process ends.
  static const std::string text = fmt::format("{} (build {})", kProgramVersion, build_stamp_datetime());
  return text;
}

// Goes by the variant's index, so a default-constructed CliCommand, which holds HostCmd, answers
// with the name in the first row.
std::string_view CliCommand::name() const { return command_row(*this).spec->name; }

Result<CliCommand> commands_from_arg_matches(Matches& m) {
  auto sub = take_required_subcommand(m);
  if (!sub) return fail(std::move(sub.error()));
  // Bound by reference, so the row's reader works on the nested matches themselves and not on a
  // copy.
  auto& [name, sm] = *sub;
  const CommandRow* row = find_command_row(name);
  if (row) return row->read(sm);
  return fail(unknown_subcommand_error(name));
}

std::expected<Cli, ParseFailure> parse_cli(std::span<const std::string_view> args, const EnvLookup& env) {
  ParseSettings settings{.version = cli_version_text(), .env = env};
  auto matches = parse_command_line(kRoot, args, settings);
  // An explicit help or version request leaves here too: it arrives as a ParseFailure that carries
  // the text to print and exit code 0.
  if (!matches) return std::unexpected(std::move(matches.error()));
  Cli cli;
  auto json = matches->take_flag("json");
  if (!json) return std::unexpected(reading_failure(json.error()));
  cli.json = *json;
  auto no_daemon = matches->take_flag("no_daemon");
  if (!no_daemon) return std::unexpected(reading_failure(no_daemon.error()));
  cli.no_daemon = *no_daemon;
  cli.home = matches->take_optional_path("home");
  // The record is read last, from the same matches the global fields were taken from; its reader
  // sees only the nested matches of the subcommand.
  auto command = commands_from_arg_matches(*matches);
  if (!command) return std::unexpected(reading_failure(command.error()));
  cli.command = std::move(*command);
  return cli;
}

EnvLookup process_env() {
  // getenv needs a terminated string and a string_view need not be one, hence the copy of the
  // name. A variable that is set but empty gives an empty string, which differs from nullopt for
  // an unset one. The value is copied because a later change of the environment may overwrite
  // getenv's buffer.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace pelk::cli

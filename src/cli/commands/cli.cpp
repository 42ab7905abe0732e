// The root command: name, version, about and after-help, the three hidden global options that are
// accepted in any position, and the top-level table in help order.
#include "cli/commands/cli.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/args/parser.h"
#include "cli/commands/read_util.h"
#include "core/build_info.h"
#include "platform/data_folder_text.h"

namespace pelk::cli {
namespace {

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

constexpr CommandSpec kMcpCommand{.name = "mcp",
                                  .about = "Serve a small typed MCP interface over stdin/stdout (no listener)"};

// In the order of the entries of CliCommand.
constexpr const CommandSpec* kTopLevel[] = {
    &kHostCommand,   &kSecretCommand,  &kKeyCommand,   &kExecCommand,   &kOperationCommand, &kMcpCommand,
    &kSessionCommand, &kJobCommand,    &kFileCommand,  &kCpCommand,     &kUploadCommand,    &kDownloadCommand,
    &kStatusCommand, &kPerfCommand,    &kDiagCommand,  &kLogsCommand,   &kForwardCommand,   &kAuditCommand,
    &kDaemonCommand, &kConfigCommand,  &kPathCommand,  &kUpdateCommand, &kGuideCommand,
};
static_assert(std::size(kTopLevel) == std::variant_size_v<decltype(CliCommand::value)>);

constexpr CommandSpec kRoot{
    .name = "pelk",
    .about = "SSH client for AI agents: managed hosts & secrets, persistent sessions, prompt automation, structured "
             "output.",
    .args = kGlobalArgs,
    .subcommands = kTopLevel,
    .subcommand_required = true,
    .help_when_empty = true,
    .after_help = "Global options (any position): --json (structured output), --no-daemon (in-process; no "
                  "sessions/forwards), --home DIR (data dir; default " PELK_DEFAULT_DATA_FOLDER_TEXT "); "
                  "env PELK_JSON, PELK_NO_DAEMON, PELK_HOME.\nRun `pelk guide` for the agent manual.",
    .has_version = true,
};

template <class T>
Result<CliCommand> wrap(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return CliCommand{std::move(*r)};
}

// A reading failure is reported like a parse error, with the root's usage line.
ParseFailure reading_failure(const Error& e) {
  ParseErrorText text{.message = e.message, .usage = "pelk <COMMAND>"};
  return ParseFailure{ParseFailure::Kind::Usage, render_parse_error(text)};
}

}  // namespace

const CommandSpec& cli_command() { return kRoot; }

const std::string& cli_version_text() {
  static const std::string text = fmt::format("{} (build {})", kProgramVersion, build_stamp_datetime());
  return text;
}

std::string_view CliCommand::name() const { return kTopLevel[value.index()]->name; }

Result<CliCommand> commands_from_arg_matches(Matches& m) {
  auto sub = take_required_subcommand(m);
  if (!sub) return fail(std::move(sub.error()));
  auto& [name, sm] = *sub;
  if (name == "host") return wrap(host_from_matches(sm));
  if (name == "secret") return wrap(secret_from_matches(sm));
  if (name == "key") return wrap(key_from_matches(sm));
  if (name == "exec") return wrap(exec_args_from_matches(sm));
  if (name == "operation") return wrap(operation_from_matches(sm));
  if (name == "mcp") return CliCommand{Mcp{}};
  if (name == "session") return wrap(session_cmd_from_arg_matches(sm));
  if (name == "job") return wrap(job_from_matches(sm));
  if (name == "file") return wrap(file_from_matches(sm));
  if (name == "cp") return wrap(cp_from_matches(sm));
  if (name == "upload") return wrap(upload_from_matches(sm));
  if (name == "download") return wrap(download_from_matches(sm));
  if (name == "status") return wrap(status_from_matches(sm));
  if (name == "perf") return wrap(perf_from_matches(sm));
  if (name == "diag") return wrap(diag_from_matches(sm));
  if (name == "logs") return wrap(logs_from_matches(sm));
  if (name == "forward") return wrap(forward_from_matches(sm));
  if (name == "audit") return wrap(audit_from_matches(sm));
  if (name == "daemon") return wrap(daemon_from_matches(sm));
  if (name == "config") return wrap(config_from_matches(sm));
  if (name == "path") return wrap(path_from_matches(sm));
  if (name == "update") return wrap(update_from_matches(sm));
  if (name == "guide") return wrap(guide_from_matches(sm));
  return fail(unknown_subcommand_error(name));
}

std::expected<Cli, ParseFailure> parse_cli(std::span<const std::string_view> args, const EnvLookup& env) {
  ParseSettings settings{.version = cli_version_text(), .env = env};
  auto matches = parse_command_line(kRoot, args, settings);
  if (!matches) return std::unexpected(std::move(matches.error()));
  Cli cli;
  auto json = matches->take_flag("json");
  if (!json) return std::unexpected(reading_failure(json.error()));
  cli.json = *json;
  auto no_daemon = matches->take_flag("no_daemon");
  if (!no_daemon) return std::unexpected(reading_failure(no_daemon.error()));
  cli.no_daemon = *no_daemon;
  cli.home = matches->take_optional_path("home");
  auto command = commands_from_arg_matches(*matches);
  if (!command) return std::unexpected(reading_failure(command.error()));
  cli.command = std::move(*command);
  return cli;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace pelk::cli

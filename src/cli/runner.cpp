#include "cli/runner.h"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/background_update.h"
#include "cli/command_table.h"
#include "cli/commands/remote_args_check.h"
#include "cli/git_bash_repair.h"
#include "core/log/event_log.h"
#include "platform/free_memory.h"
#include "platform/path_text.h"
#include "store/data_dir_resolution.h"

namespace pelk::cli {
namespace {

bool is_daemon_run(const CliCommand& command) {
  const auto* daemon = std::get_if<DaemonCmd>(&command.value);
  return daemon && std::holds_alternative<DaemonCmd::Run>(daemon->value);
}

// The definition of the command's subcommand, when its family has subcommands and one was given:
// each family's table gives it for the record's alternative.
template <class T>
const CommandSpec* subcommand_of(const T& command) {
  if constexpr (requires { subcommand_spec(command); }) {
    return subcommand_spec(command);
  } else {
    return nullptr;
  }
}

// A dry run of `config import` shows what the merge would do and leaves both folders as they are:
// the data folder is neither made, laid out nor taken over, no event line is written and no update
// run starts (it would lay the folder out itself).
bool leaves_data_folder_alone(const CliCommand& command) {
  const auto* config = std::get_if<Config>(&command.value);
  return config && config->cmd && std::get<ConfigCmd::Import>(config->cmd->value).dry_run;
}

}  // namespace

std::string command_path(const CliCommand& command) {
  std::string path(command_row(command).spec->name);
  const CommandSpec* sub = std::visit([](const auto& c) { return subcommand_of(c); }, command.value);
  if (sub) {
    path += ' ';
    path += sub->name;
  }
  return path;
}

Error not_available_error(std::string_view command) {
  return error_new(ErrorCode::Internal, fmt::format("`pelk {}` is not available in this build yet", command));
}

Result<int> run_command(Cli& cli) {
  std::optional<std::string> home;
  if (cli.home) home = path_utf8(*cli.home);
  const bool look_only = leaves_data_folder_alone(cli.command);
  auto dir = look_only ? locate_data_dir(home) : run_migration(home);
  if (!dir) return fail(dir.error());

  CommandContext ctx{.dir = std::move(*dir), .json = cli.json, .no_daemon = cli.no_daemon, .config = {}};
  // A configuration that does not load leaves the event log off for the whole process; the
  // commands that need the configuration report its error themselves.
  ctx.config = load_validated_config(ctx.dir);
  if (ctx.config && !look_only) {
    init_event_log(ctx.dir.root, EventLogSettings{.enabled = ctx.config->event_log,
                                                  .max_bytes = ctx.config->event_log_max_mb * 1048576,
                                                  .keep = ctx.config->event_log_keep});
  }

  // Automatic updates from ordinary commands: a detached run, rarely, never on the command's path.
  // The daemon runs its own task, `update` is the user's own run, and the MCP server lives long.
  if (!look_only && !is_daemon_run(cli.command) && !std::holds_alternative<Mcp>(cli.command.value) &&
      !std::holds_alternative<Update>(cli.command.value)) {
    spawn_background_update(ctx.dir.root, ctx.config ? &*ctx.config : nullptr);
  }

  // The daemon serves with its arguments as given; every other command first gets back the
  // remote paths Git Bash rewrote, then is refused when a remote argument is still a Windows
  // path, a remote command starts with an option, or a pelk option follows `--`.
  if (!is_daemon_run(cli.command)) {
    repair_git_bash_paths(cli.command, process_git_bash_surroundings());
    if (auto checked = check_command_arguments(cli.command); !checked) return fail(checked.error());
  }

  // The daemon lives long and hands back what its requests used (before its threads start).
  if (is_daemon_run(cli.command)) fix_allocator_thresholds();
  size_run_time(cli.no_daemon || is_daemon_run(cli.command), std::holds_alternative<ExecArgs>(cli.command.value));
  return command_row(cli.command).run(cli.command, ctx);
}

}  // namespace pelk::cli

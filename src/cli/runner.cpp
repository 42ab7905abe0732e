#include "cli/runner.h"

#include <array>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "cli/agent_name.h"
#include "cli/async_arm.h"
#include "cli/background_update.h"
#include "cli/commands/audit.h"
#include "cli/commands/config.h"
#include "cli/commands/copy.h"
#include "cli/commands/daemon.h"
#include "cli/commands/exec.h"
#include "cli/commands/file.h"
#include "cli/commands/forward.h"
#include "cli/commands/guide.h"
#include "cli/commands/job.h"
#include "cli/commands/key.h"
#include "cli/commands/mcp.h"
#include "cli/commands/operation.h"
#include "cli/commands/path.h"
#include "cli/commands/probe.h"
#include "cli/commands/remote_args_check.h"
#include "cli/commands/secret.h"
#include "cli/commands/session.h"
#include "cli/commands/update.h"
#include "cli/git_bash_repair.h"
#include "cli/host_command.h"
#include "core/log/event_log.h"
#include "platform/path_text.h"
#include "store/data_dir_resolution.h"

namespace pelk::cli {
namespace {

using CommandVariant = decltype(CliCommand::value);

template <class T, class V>
struct IndexIn;
template <class T, class... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? true : (++i, false)) || ...);
    return i;
  }();
};

// One row per command family: the alternative of CliCommand it takes and the arm that runs it.
using Arm = Result<int> (*)(CliCommand&, CommandContext&);
struct FamilyRow {
  std::size_t index;
  Arm arm;
};

template <class T, Result<int> (*Run)(T&, CommandContext&)>
constexpr FamilyRow family() {
  return {IndexIn<T, CommandVariant>::value,
          [](CliCommand& c, CommandContext& ctx) { return Run(*std::get_if<T>(&c.value), ctx); }};
}

// A family whose arm has not joined this build answers so.
template <class T>
constexpr FamilyRow later() {
  return {IndexIn<T, CommandVariant>::value,
          [](CliCommand& c, CommandContext&) -> Result<int> { return fail(not_available_error(command_path(c))); }};
}

Result<int> run_session(SessionArgs& args, CommandContext& ctx) {
  args.agent = default_agent_name(args.agent, process_env());
  return run_session_arm(args, ctx);
}

constexpr FamilyRow kFamilies[] = {
    family<HostCmd, run_host_arm>(),
    family<SecretCmd, run_secret_command>(),
    family<KeyCmd, run_key_command>(),
    family<ExecArgs, run_exec_arm>(),
    family<OperationCmd, run_operation_arm>(),
    family<Mcp, run_mcp_arm>(),
    family<SessionArgs, run_session>(),
    family<JobCmd, run_job_arm>(),
    family<FileCmd, run_file_arm>(),
    family<Cp, run_cp_arm>(),
    family<Upload, run_upload_arm>(),
    family<Download, run_download_arm>(),
    family<Status, run_status_arm>(),
    family<Perf, run_perf_arm>(),
    family<Diag, run_diag_arm>(),
    family<Logs, run_logs_arm>(),
    family<ForwardCmd, run_forward_arm>(),
    family<Audit, run_audit_command>(),
    family<DaemonCmd, run_daemon_arm>(),
    family<Config, run_config_command>(),
    family<Path, run_path_command>(),
    family<Update, run_update_command>(),
    family<Guide, run_guide_command>(),
};

constexpr bool rows_follow_the_commands() {
  for (std::size_t i = 0; i < std::size(kFamilies); ++i) {
    if (kFamilies[i].index != i) return false;
  }
  return std::size(kFamilies) == std::variant_size_v<CommandVariant>;
}
static_assert(rows_follow_the_commands(), "one row per command, in the order of CliCommand");

bool is_daemon_run(const CliCommand& command) {
  const auto* daemon = std::get_if<DaemonCmd>(&command.value);
  return daemon && std::holds_alternative<DaemonCmd::Run>(daemon->value);
}

// The position of the command's subcommand in its family's table, when it has one.
template <class T>
std::optional<std::size_t> subcommand_index(const T& command) {
  if constexpr (std::is_same_v<T, SessionArgs>) {
    return command.cmd.value.index();
  } else if constexpr (std::is_same_v<T, Config>) {
    if (!command.cmd) return std::nullopt;
    return command.cmd->value.index();
  } else if constexpr (requires { command.value.index(); }) {
    return command.value.index();
  } else {
    return std::nullopt;
  }
}

}  // namespace

std::string command_path(const CliCommand& command) {
  const CommandSpec& top = *cli_command().subcommands[command.value.index()];
  std::string path(top.name);
  auto sub = std::visit([](const auto& c) { return subcommand_index(c); }, command.value);
  if (sub && *sub < top.subcommands.size()) {
    path += ' ';
    path += top.subcommands[*sub]->name;
  }
  return path;
}

Error not_available_error(std::string_view command) {
  return error_new(ErrorCode::Internal, fmt::format("`pelk {}` is not available in this build yet", command));
}

Result<int> run_command(Cli& cli) {
  std::optional<std::string> home;
  if (cli.home) home = path_utf8(*cli.home);
  auto dir = run_migration(home);
  if (!dir) return fail(dir.error());

  CommandContext ctx{.dir = std::move(*dir), .json = cli.json, .no_daemon = cli.no_daemon, .config = {}};
  // A configuration that does not load leaves the event log off for the whole process; the
  // commands that need the configuration report its error themselves.
  ctx.config = load_validated_config(ctx.dir);
  if (ctx.config) {
    init_event_log(ctx.dir.root, EventLogSettings{.enabled = ctx.config->event_log,
                                                  .max_bytes = ctx.config->event_log_max_mb * 1048576,
                                                  .keep = ctx.config->event_log_keep});
  }

  // Automatic updates from ordinary commands: a detached run, rarely, never on the command's path.
  // The daemon runs its own task, `update` is the user's own run, and the MCP server lives long.
  if (!is_daemon_run(cli.command) && !std::holds_alternative<Mcp>(cli.command.value) &&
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

  size_run_time(cli.no_daemon || is_daemon_run(cli.command), std::holds_alternative<ExecArgs>(cli.command.value));
  return kFamilies[cli.command.value.index()].arm(cli.command, ctx);
}

}  // namespace pelk::cli

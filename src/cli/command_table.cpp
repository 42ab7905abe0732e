/*
 * Joins the definition, reader and arm of each top-level command in one table built at compile
 * time. Templates wrap the typed readers and arms into functions of one shape, so rows for
 * different record types fit one array. commands_from_arg_matches finds a row by name and lets its
 * reader fill an alternative of CliCommand; command_row finds the row again from that
 * alternative's index. This holds only while the rows stand in the variant's order, which a
 * static_assert checks.
 */
#include "cli/command_table.h"

#include <utility>

#include "cli/agent_name.h"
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
#include "cli/commands/secret.h"
#include "cli/commands/session.h"
#include "cli/commands/subcommand_table.h"
#include "cli/commands/update.h"
#include "cli/host_command.h"
#include "cli/runner.h"

namespace pelk::cli {
namespace {

using CommandVariant = decltype(CliCommand::value);

// Read is a template argument rather than a parameter, so each instance is a plain function that
// fits the row's `read` pointer, whatever record type it produces.
template <class T, Result<T> (*Read)(Matches&)>
Result<CliCommand> read_as(Matches& m) {
  auto record = Read(m);
  if (!record) return fail(std::move(record.error()));
  return CliCommand{std::move(*record)};
}

template <class T, Result<int> (*Run)(T&, CommandContext&)>
Result<int> run_as(CliCommand& command, CommandContext& ctx) {
  // get_if gives null when the variant holds another alternative, and the result is not tested.
  // The row must therefore be the one command_row picks for this same command.
  return Run(*std::get_if<T>(&command.value), ctx);
}

template <class T, Result<T> (*Read)(Matches&), Result<int> (*Run)(T&, CommandContext&)>
constexpr CommandRow command(const CommandSpec& spec) {
  // The index is worked out from the type T, not from where the row is written, which gives
  // rows_follow_the_commands something independent to compare with the position.
  return {alternative_index_v<T, CommandVariant>, &spec, read_as<T, Read>, run_as<T, Run>};
}

// A command whose arm has not joined this build is parsed as usual and answers so.
template <class T, Result<T> (*Read)(Matches&)>
constexpr CommandRow later(const CommandSpec& spec) {
  return {alternative_index_v<T, CommandVariant>, &spec, read_as<T, Read>,
          [](CliCommand& c, CommandContext&) -> Result<int> { return fail(not_available_error(command_path(c))); }};
}

// A session command speaks for the agent its caller names, else for the one its environment shows.
Result<int> run_session(SessionArgs& args, CommandContext& ctx) {
  // The settled name is written back into the record, so the arm reads it from there.
  args.agent = default_agent_name(args.agent, process_env());
  return run_session_arm(args, ctx);
}

constexpr std::array<CommandRow, kCommandCount> kRows{{
    command<HostCmd, host_from_matches, run_host_arm>(kHostCommand),
    command<SecretCmd, secret_from_matches, run_secret_command>(kSecretCommand),
    command<KeyCmd, key_from_matches, run_key_command>(kKeyCommand),
    command<ExecArgs, exec_args_from_matches, run_exec_arm>(kExecCommand),
    command<OperationCmd, operation_from_matches, run_operation_arm>(kOperationCommand),
    command<Mcp, mcp_from_matches, run_mcp_arm>(kMcpCommand),
    command<SessionArgs, session_cmd_from_arg_matches, run_session>(kSessionCommand),
    command<JobCmd, job_from_matches, run_job_arm>(kJobCommand),
    command<FileCmd, file_from_matches, run_file_arm>(kFileCommand),
    command<Cp, cp_from_matches, run_cp_arm>(kCpCommand),
    command<Upload, upload_from_matches, run_upload_arm>(kUploadCommand),
    command<Download, download_from_matches, run_download_arm>(kDownloadCommand),
    command<Status, status_from_matches, run_status_arm>(kStatusCommand),
    command<Perf, perf_from_matches, run_perf_arm>(kPerfCommand),
    command<Diag, diag_from_matches, run_diag_arm>(kDiagCommand),
    command<Logs, logs_from_matches, run_logs_arm>(kLogsCommand),
    command<ForwardCmd, forward_from_matches, run_forward_arm>(kForwardCommand),
    command<Audit, audit_from_matches, run_audit_command>(kAuditCommand),
    command<DaemonCmd, daemon_from_matches, run_daemon_arm>(kDaemonCommand),
    command<Config, config_from_matches, run_config_command>(kConfigCommand),
    command<Path, path_from_matches, run_path_command>(kPathCommand),
    command<Update, update_from_matches, run_update_command>(kUpdateCommand),
    command<Guide, guide_from_matches, run_guide_command>(kGuideCommand),
}};

// A row out of place would read one command's arguments into another's record, or run another's
// arm; a missing row would leave a command without either. (That every row has its definition,
// reader and arm is a test's: a sanitized build cannot compare their addresses at compile time.)
constexpr bool rows_follow_the_commands() {
  // With the first two rows swapped, row 0 would carry alternative 1 and the build would stop. A
  // row left out at the end is zero-filled: its alternative is 0 where 22 is expected, so that
  // stops the build too.
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].alternative != i) return false;
  }
  return true;
}
static_assert(rows_follow_the_commands(), "one row per command, in the order of CliCommand");

// Taken from the rows rather than written out again, so the root's subcommands cannot differ from
// the commands that find_command_row knows.
constexpr std::array<const CommandSpec*, kCommandCount> specs_of_rows() {
  std::array<const CommandSpec*, kCommandCount> specs{};
  for (std::size_t i = 0; i < kCommandCount; ++i) specs[i] = kRows[i].spec;
  return specs;
}

}  // namespace

// constinit has both tables ready before any run-time initialization, so the root definition in
// another source file can refer to them without depending on start-up order.
constinit const std::array<CommandRow, kCommandCount> kCommandRows = kRows;
constinit const std::array<const CommandSpec*, kCommandCount> kTopLevelCommands = specs_of_rows();

const CommandRow* find_command_row(std::string_view name) {
  // Only the full name is compared, so an alias finds nothing here. The returned pointer leads
  // into the static table and stays valid for the whole process.
  for (const CommandRow& row : kCommandRows) {
    if (row.spec->name == name) return &row;
  }
  return nullptr;
}

}  // namespace pelk::cli

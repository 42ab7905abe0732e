/*
 * Defines the arguments of the audit and daemon commands and turns parsed matches into their
 * records. For the daemon, one table ties each subcommand's spec to the function that reads it and
 * the function that carries it out. That table supplies the subcommand list of the command spec,
 * selects the reader for the chosen subcommand and finds the spec of a record already filled.
 * Audit has no subcommands, so its matches are read directly.
 */
#include "cli/commands/daemon_args.h"

#include <array>

#include "cli/commands/read_util.h"
#include "cli/commands/subcommand_table.h"
#include "cli/daemon_command.h"

namespace pelk::cli {
namespace {

// `tail` has a default, so audit_from_matches can read it as a plain number; `host` has none and
// is read as optional.
constexpr std::array<ArgSpec, 2> kAuditArgs{{
    {.id = "tail", .long_name = "tail", .kind = ValueKind::U64, .default_value = "30"},
    {.id = "host", .long_name = "host"},
}};

constexpr std::array<ArgSpec, 1> kStopArgs{{
    {.id = "force", .long_name = "force", .help = "Stop anyway (only when the user agreed)", .kind = ValueKind::Flag},
}};
constexpr std::array<ArgSpec, 1> kRestartArgs{{
    {.id = "force", .long_name = "force", .help = "Restart anyway (only when the user agreed)", .kind = ValueKind::Flag},
}};
constexpr std::array<ArgSpec, 1> kLogsArgs{{
    {.id = "tail", .long_name = "tail", .kind = ValueKind::U64, .default_value = "50"},
}};

constexpr CommandSpec kRun{.name = "run", .about = "Run the daemon in the foreground (normally started automatically)"};
constexpr CommandSpec kStart{.name = "start"};
constexpr CommandSpec kStop{
    .name = "stop",
    .about = "Stop the daemon. Exit 75 while any non-persistent session or forward is open (they close for all agents)",
    .args = kStopArgs};
constexpr CommandSpec kRestart{.name = "restart",
                               .about = "Restart the daemon; same rule as stop. Not a fix for one host: use `host test`",
                               .args = kRestartArgs};
constexpr CommandSpec kStatus{.name = "status"};
constexpr CommandSpec kLogs{.name = "logs", .args = kLogsArgs};

// Subcommands without arguments still need a reader, because every row of the table names one.
Result<DaemonCmd::Run> read_run(Matches&) { return DaemonCmd::Run{}; }

Result<DaemonCmd::Start> read_start(Matches&) { return DaemonCmd::Start{}; }

Result<DaemonCmd::Stop> read_stop(Matches& m) {
  DaemonCmd::Stop s;
  PELK_READ(s.force, m.take_flag("force"));
  return s;
}

Result<DaemonCmd::Restart> read_restart(Matches& m) {
  DaemonCmd::Restart r;
  PELK_READ(r.force, m.take_flag("force"));
  return r;
}

Result<DaemonCmd::Status> read_status(Matches&) { return DaemonCmd::Status{}; }

Result<DaemonCmd::Logs> read_logs(Matches& m) {
  DaemonCmd::Logs l;
  PELK_READ(l.tail, m.take_u64("tail"));
  return l;
}

// Fixes the two types common to all rows, so a row names only its record, reader and arm. Since
// Read is a template argument, a reader that returns another record type does not compile.
template <class Record, Result<Record> (*Read)(Matches&), auto Arm>
constexpr SubcommandRow<DaemonCmd, DaemonArm> subcommand(const CommandSpec& spec) {
  return subcommand_row<DaemonCmd, DaemonArm, Record, Read, Arm>(spec);
}

// A new subcommand needs a spec, a reader, a row here and an alternative in DaemonCmd at the same
// position.
constexpr SubcommandTable<DaemonCmd, DaemonArm> kTable{{
    subcommand<DaemonCmd::Run, read_run, daemon_run>(kRun),
    subcommand<DaemonCmd::Start, read_start, daemon_start>(kStart),
    subcommand<DaemonCmd::Stop, read_stop, daemon_stop>(kStop),
    subcommand<DaemonCmd::Restart, read_restart, daemon_restart>(kRestart),
    subcommand<DaemonCmd::Status, read_status, daemon_status>(kStatus),
    subcommand<DaemonCmd::Logs, read_logs, daemon_logs>(kLogs),
}};
// Swapping two rows, or two alternatives of the variant, stops the build here instead of pairing a
// record with another subcommand's row.
static_assert(rows_follow_alternatives(kTable), "one row per daemon subcommand, in the order of DaemonCmd");

// Taken from the table, so the subcommands offered on the command line cannot differ from the rows
// that read them.
constexpr auto kDaemonSubcommands = row_specs(kTable);

}  // namespace

constinit const CommandSpec kAuditCommand{.name = "audit", .about = "Show the audit log of remote actions",
                                          .args = kAuditArgs};

constinit const CommandSpec kDaemonCommand{
    .name = "daemon",
    .about = "Control the background daemon",
    .subcommands = kDaemonSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

Result<Audit> audit_from_matches(Matches& m) {
  Audit a;
  PELK_READ(a.tail, m.take_u64("tail"));
  a.host = m.take_optional_text("host");
  return a;
}

// A copy of the compile-time table for use at run time; constinit has it filled before any dynamic
// initialization runs.
constinit const SubcommandTable<DaemonCmd, DaemonArm> kDaemonRows = kTable;

Result<DaemonCmd> daemon_from_matches(Matches& m) { return read_chosen_subcommand(kDaemonRows, m); }

// Goes from a filled record back to its row, so no parsed matches are needed to find the spec.
const CommandSpec* subcommand_spec(const DaemonCmd& cmd) { return row_of(kDaemonRows, cmd).spec; }

}  // namespace pelk::cli

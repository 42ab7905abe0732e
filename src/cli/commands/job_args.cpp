// `job start` takes its command words as a trailing list, like `exec`: the options of `start`
// go before the first command word.
#include "cli/commands/job_args.h"

#include <array>

#include "cli/commands/job.h"
#include "cli/commands/read_util.h"
#include "cli/commands/subcommand_table.h"

namespace pelk::cli {
namespace {

// Shared by the subcommands that name one job. Having no long or short name, it is given by
// position.
constexpr ArgSpec kId{.id = "id", .value_name = "ID", .required = true};

// `host` and `command` are positional. `command` is trailing and accepts hyphens, so in `job start
// web --name x ls -l` the `--name` belongs to `start` and the `-l` to the command.
constexpr std::array<ArgSpec, 8> kStartArgs{{
    {.id = "host", .value_name = "HOST", .required = true},
    {.id = "command", .value_name = "COMMAND", .required = true, .multiple = true, .trailing = true,
     .hyphen_values = true},
    {.id = "name", .long_name = "name"},
    {.id = "cwd", .long_name = "cwd"},
    {.id = "sudo", .long_name = "sudo", .kind = ValueKind::Flag},
    {.id = "env", .long_name = "env", .short_name = 'e', .help = "K=V exported to the job (kept out of the remote command line)",
     .multiple = true},
    {.id = "env_secret", .long_name = "env-secret",
     .help = "VAR=SECRET_NAME: export a stored secret to the job without exposing it",
     .multiple = true},
    {.id = "quiet", .long_name = "quiet", .short_name = 'q',
     .help = "Print only the job id (default: `[pelk job=ID host=H state=...]`)", .kind = ValueKind::Flag},
}};

constexpr std::array<ArgSpec, 1> kIdOnly{{kId}};

// `offset` and `tail` have no default, so "not given" stays distinct from 0. `max_bytes` has one
// and is therefore read as a plain number.
constexpr std::array<ArgSpec, 4> kLogsArgs{{
    kId,
    {.id = "offset", .long_name = "offset", .kind = ValueKind::U64},
    {.id = "tail", .long_name = "tail", .kind = ValueKind::U64},
    {.id = "max_bytes", .long_name = "max-bytes", .kind = ValueKind::U64, .default_value = "30000"},
}};

// `timeout` stays text here; job_wait_request parses it, turning the default "90s" into 90000 ms.
constexpr std::array<ArgSpec, 3> kWaitArgs{{
    kId,
    {.id = "timeout", .long_name = "timeout", .default_value = "90s"},
    {.id = "tail", .long_name = "tail", .kind = ValueKind::U64, .default_value = "30"},
}};

// The signal is free text: it is copied into the request as typed, without a check on this side.
constexpr std::array<ArgSpec, 2> kKillArgs{{
    kId,
    {.id = "signal", .long_name = "signal", .default_value = "TERM"},
}};

constexpr std::array<ArgSpec, 2> kListArgs{{
    {.id = "host", .long_name = "host"},
    {.id = "all", .long_name = "all", .kind = ValueKind::Flag},
}};

// The default "0s" becomes an age of 0 seconds in the request, so without --older-than no minimum
// age is asked for.
constexpr std::array<ArgSpec, 2> kPruneArgs{{
    {.id = "host", .long_name = "host"},
    {.id = "older_than", .long_name = "older-than", .default_value = "0s"},
}};

constexpr CommandSpec kStart{.name = "start", .about = "Start a detached job; returns a job id", .args = kStartArgs};
constexpr CommandSpec kStatus{.name = "status", .args = kIdOnly};
constexpr CommandSpec kLogs{.name = "logs", .about = "Read job output (incrementally with --offset, or the last --tail lines)",
                            .args = kLogsArgs};
constexpr CommandSpec kWait{.name = "wait", .about = "Wait for a job to finish (up to --timeout)", .args = kWaitArgs};
constexpr CommandSpec kKill{.name = "kill", .args = kKillArgs};
constexpr CommandSpec kList{.name = "list",
                            .about = "Jobs of the last week plus all unfinished ones (--all: everything recorded)",
                            .args = kListArgs};
constexpr CommandSpec kRm{.name = "rm", .about = "Delete a job's record and remote log files", .args = kIdOnly};
constexpr CommandSpec kPrune{.name = "prune",
                             .about = "Delete finished jobs (records and remote logs) started longer ago than --older-than",
                             .args = kPruneArgs};

// The keys must equal the `.id` values in kStartArgs, not the option spellings: `env_secret`, not
// `env-secret`. The lists are taken as raw text; splitting them into pairs is left to
// job_start_request.
Result<JobCmd::Start> read_start(Matches& m) {
  JobCmd::Start s;
  PELK_READ(s.host, m.take_text("host"));
  s.command = m.take_list("command");
  s.name = m.take_optional_text("name");
  s.cwd = m.take_optional_text("cwd");
  PELK_READ(s.sudo, m.take_flag("sudo"));
  s.env = m.take_list("env");
  s.env_secret = m.take_list("env_secret");
  PELK_READ(s.quiet, m.take_flag("quiet"));
  return s;
}

Result<JobCmd::Status> read_status(Matches& m) {
  JobCmd::Status s;
  PELK_READ(s.id, m.take_text("id"));
  return s;
}

// Optional takes for the two arguments without a default, a plain one for `max_bytes`. Changing a
// default in kLogsArgs means changing the matching take here.
Result<JobCmd::Logs> read_logs(Matches& m) {
  JobCmd::Logs l;
  PELK_READ(l.id, m.take_text("id"));
  l.offset = m.take_optional_u64("offset");
  l.tail = m.take_optional_u64("tail");
  PELK_READ(l.max_bytes, m.take_u64("max_bytes"));
  return l;
}

// The timeout is not parsed here, so a malformed duration is reported when the request is built,
// still before anything is sent.
Result<JobCmd::Wait> read_wait(Matches& m) {
  JobCmd::Wait w;
  PELK_READ(w.id, m.take_text("id"));
  PELK_READ(w.timeout, m.take_text("timeout"));
  PELK_READ(w.tail, m.take_u64("tail"));
  return w;
}

Result<JobCmd::Kill> read_kill(Matches& m) {
  JobCmd::Kill k;
  PELK_READ(k.id, m.take_text("id"));
  PELK_READ(k.signal, m.take_text("signal"));
  return k;
}

Result<JobCmd::List> read_list(Matches& m) {
  JobCmd::List l;
  l.host = m.take_optional_text("host");
  PELK_READ(l.all, m.take_flag("all"));
  return l;
}

Result<JobCmd::Rm> read_rm(Matches& m) {
  JobCmd::Rm r;
  PELK_READ(r.id, m.take_text("id"));
  return r;
}

// `older_than` keeps its text form until job_prune_request turns it into seconds; `host` stays
// unset when not given.
Result<JobCmd::Prune> read_prune(Matches& m) {
  JobCmd::Prune p;
  p.host = m.take_optional_text("host");
  PELK_READ(p.older_than, m.take_text("older_than"));
  return p;
}

// JobArm holds functions that take a whole JobCmd, while the builders and printers take one
// subcommand's record. Passing them as template arguments lets subcommand_row bind the typed
// functions into a row at compile time. The spec must have static storage, since a row's `spec` is
// handed out as a pointer.
template <class Record, Result<Record> (*Read)(Matches&), auto BuildRequest, auto Print>
constexpr SubcommandRow<JobCmd, JobArm> subcommand(const CommandSpec& spec) {
  return subcommand_row<JobCmd, JobArm, Record, Read, BuildRequest, Print>(spec);
}

// A new subcommand needs its argument array, spec, reader, builder and printer, then a row here at
// the position its record has in JobCmd. A row out of order stops the build at the assertion
// below.
constexpr SubcommandTable<JobCmd, JobArm> kTable{{
    subcommand<JobCmd::Start, read_start, job_start_request, print_job_started>(kStart),
    subcommand<JobCmd::Status, read_status, job_status_request, print_job_status>(kStatus),
    subcommand<JobCmd::Logs, read_logs, job_logs_request, print_job_logs>(kLogs),
    subcommand<JobCmd::Wait, read_wait, job_wait_request, print_job_waited>(kWait),
    subcommand<JobCmd::Kill, read_kill, job_kill_request, print_job_killed>(kKill),
    subcommand<JobCmd::List, read_list, job_list_request, print_job_list>(kList),
    subcommand<JobCmd::Rm, read_rm, job_rm_request, print_job_removed>(kRm),
    subcommand<JobCmd::Prune, read_prune, job_prune_request, print_job_pruned>(kPrune),
}};
static_assert(rows_follow_alternatives(kTable), "one row per job subcommand, in the order of JobCmd");

// Derived from the table, so the subcommands offered by the parser and the rows used for dispatch
// can't drift apart.
constexpr auto kJobSubcommands = row_specs(kTable);

}  // namespace

// `constinit` makes the compiler reject any initialiser that would need to run at startup, so the
// spec is ready before dynamic initialisation in other translation units.
constinit const CommandSpec kJobCommand{
    .name = "job",
    .about = "Long-running remote background jobs",
    .subcommands = kJobSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

// A copy under the name that job.h declares `extern`. That earlier declaration gives this const
// object external linkage; without it the name would be local to this translation unit. kTable
// stays `constexpr` for the compile-time check and the spec list.
constinit const SubcommandTable<JobCmd, JobArm> kJobRows = kTable;

// Parsing goes through the same table as dispatch, so the row whose reader filled the command is
// also the one that later builds the request and prints the answer.
Result<JobCmd> job_from_matches(Matches& m) { return read_chosen_subcommand(kJobRows, m); }

// The pointer refers to one of the constants above: it stays valid for the whole run and the
// caller must not free it.
const CommandSpec* subcommand_spec(const JobCmd& cmd) { return row_of(kJobRows, cmd).spec; }

}  // namespace pelk::cli

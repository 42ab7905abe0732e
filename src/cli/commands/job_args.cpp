// `job start` takes its command words as a trailing list, like `exec`: the options of `start`
// go before the first command word.
#include "cli/commands/job_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

constexpr ArgSpec kId{.id = "id", .value_name = "ID", .required = true};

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
     .help = "VAR=SECRET_NAME: export a stored secret to the job without exposing it (what the job prints of it "
             "stays in its log on the host, owner-only; shown masked)",
     .multiple = true},
    {.id = "quiet", .long_name = "quiet", .short_name = 'q',
     .help = "Print only the job id (default: `[pelk job=ID host=H state=...]`)", .kind = ValueKind::Flag},
}};

constexpr std::array<ArgSpec, 1> kIdOnly{{kId}};

constexpr std::array<ArgSpec, 4> kLogsArgs{{
    kId,
    {.id = "offset", .long_name = "offset", .kind = ValueKind::U64},
    {.id = "tail", .long_name = "tail", .kind = ValueKind::U64},
    {.id = "max_bytes", .long_name = "max-bytes", .kind = ValueKind::U64, .default_value = "30000"},
}};

constexpr std::array<ArgSpec, 3> kWaitArgs{{
    kId,
    {.id = "timeout", .long_name = "timeout", .default_value = "90s"},
    {.id = "tail", .long_name = "tail", .kind = ValueKind::U64, .default_value = "30"},
}};

constexpr std::array<ArgSpec, 2> kKillArgs{{
    kId,
    {.id = "signal", .long_name = "signal", .default_value = "TERM"},
}};

constexpr std::array<ArgSpec, 2> kListArgs{{
    {.id = "host", .long_name = "host"},
    {.id = "all", .long_name = "all", .kind = ValueKind::Flag},
}};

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

constexpr const CommandSpec* kJobSubcommands[] = {&kStart, &kStatus, &kLogs, &kWait, &kKill, &kList, &kRm, &kPrune};

Result<JobCmd> read_job(const std::string& name, Matches& m) {
  if (name == "start") {
    JobCmd::Start s;
    PELK_READ(s.host, m.take_text("host"));
    s.command = m.take_list("command");
    s.name = m.take_optional_text("name");
    s.cwd = m.take_optional_text("cwd");
    PELK_READ(s.sudo, m.take_flag("sudo"));
    s.env = m.take_list("env");
    s.env_secret = m.take_list("env_secret");
    PELK_READ(s.quiet, m.take_flag("quiet"));
    return JobCmd{s};
  }
  if (name == "status") {
    JobCmd::Status s;
    PELK_READ(s.id, m.take_text("id"));
    return JobCmd{s};
  }
  if (name == "logs") {
    JobCmd::Logs l;
    PELK_READ(l.id, m.take_text("id"));
    l.offset = m.take_optional_u64("offset");
    l.tail = m.take_optional_u64("tail");
    PELK_READ(l.max_bytes, m.take_u64("max_bytes"));
    return JobCmd{l};
  }
  if (name == "wait") {
    JobCmd::Wait w;
    PELK_READ(w.id, m.take_text("id"));
    PELK_READ(w.timeout, m.take_text("timeout"));
    PELK_READ(w.tail, m.take_u64("tail"));
    return JobCmd{w};
  }
  if (name == "kill") {
    JobCmd::Kill k;
    PELK_READ(k.id, m.take_text("id"));
    PELK_READ(k.signal, m.take_text("signal"));
    return JobCmd{k};
  }
  if (name == "list") {
    JobCmd::List l;
    l.host = m.take_optional_text("host");
    PELK_READ(l.all, m.take_flag("all"));
    return JobCmd{l};
  }
  if (name == "rm") {
    JobCmd::Rm r;
    PELK_READ(r.id, m.take_text("id"));
    return JobCmd{r};
  }
  if (name == "prune") {
    JobCmd::Prune p;
    p.host = m.take_optional_text("host");
    PELK_READ(p.older_than, m.take_text("older_than"));
    return JobCmd{p};
  }
  return fail(unknown_subcommand_error(name));
}

}  // namespace

constinit const CommandSpec kJobCommand{
    .name = "job",
    .about = "Long-running remote background jobs",
    .subcommands = kJobSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

Result<JobCmd> job_from_matches(Matches& m) {
  auto sub = take_required_subcommand(m);
  if (!sub) return fail(std::move(sub.error()));
  return read_job(sub->first, sub->second);
}

}  // namespace pelk::cli

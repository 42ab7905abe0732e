#include "cli/commands/daemon_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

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
constexpr const CommandSpec* kDaemonSubcommands[] = {&kRun, &kStart, &kStop, &kRestart, &kStatus, &kLogs};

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

Result<DaemonCmd> daemon_from_matches(Matches& m) {
  auto sub = take_required_subcommand(m);
  if (!sub) return fail(std::move(sub.error()));
  auto& [name, dm] = *sub;
  if (name == "run") return DaemonCmd{DaemonCmd::Run{}};
  if (name == "start") return DaemonCmd{DaemonCmd::Start{}};
  if (name == "stop" || name == "restart") {
    bool force = false;
    PELK_READ(force, dm.take_flag("force"));
    if (name == "stop") return DaemonCmd{DaemonCmd::Stop{force}};
    return DaemonCmd{DaemonCmd::Restart{force}};
  }
  if (name == "status") return DaemonCmd{DaemonCmd::Status{}};
  if (name == "logs") {
    DaemonCmd::Logs l;
    PELK_READ(l.tail, dm.take_u64("tail"));
    return DaemonCmd{l};
  }
  return fail(unknown_subcommand_error(name));
}

}  // namespace pelk::cli

// `pelk audit` and `pelk daemon`: the audit log and control of the background daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

struct Audit {
  std::uint64_t tail = 0;
  std::optional<std::string> host;
  bool operator==(const Audit&) const = default;
};

// The entries of `DaemonCmd`, one per subcommand.
namespace daemon_cmd_entries {

struct Run {
  bool operator==(const Run&) const = default;
};

struct Start {
  bool operator==(const Start&) const = default;
};

struct Stop {
  bool force = false;
  bool operator==(const Stop&) const = default;
};

struct Restart {
  bool force = false;
  bool operator==(const Restart&) const = default;
};

struct Status {
  bool operator==(const Status&) const = default;
};

struct Logs {
  std::uint64_t tail = 0;
  bool operator==(const Logs&) const = default;
};

}  // namespace daemon_cmd_entries

struct DaemonCmd {
  using Run = daemon_cmd_entries::Run;
  using Start = daemon_cmd_entries::Start;
  using Stop = daemon_cmd_entries::Stop;
  using Restart = daemon_cmd_entries::Restart;
  using Status = daemon_cmd_entries::Status;
  using Logs = daemon_cmd_entries::Logs;
  // One alternative per row of the subcommand table (daemon_args.cpp), in its order: the build checks it.
  std::variant<Run, Start, Stop, Restart, Status, Logs> value;
  bool operator==(const DaemonCmd&) const = default;
};

extern const CommandSpec kAuditCommand;
extern const CommandSpec kDaemonCommand;

Result<Audit> audit_from_matches(Matches& m);
Result<DaemonCmd> daemon_from_matches(Matches& m);

// The definition of the subcommand the record holds.
const CommandSpec* subcommand_spec(const DaemonCmd& cmd);

}  // namespace pelk::cli

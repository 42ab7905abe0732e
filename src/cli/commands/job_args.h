// `pelk job`: detached background jobs, eight subcommands and the record they fill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// The entries of `JobCmd`, one per subcommand.
namespace job_cmd_entries {

struct Start {
  std::string host;
  std::vector<std::string> command;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  bool sudo = false;
  std::vector<std::string> env;
  std::vector<std::string> env_secret;
  bool quiet = false;
  bool operator==(const Start&) const = default;
};

struct Status {
  std::string id;
  bool operator==(const Status&) const = default;
};

struct Logs {
  std::string id;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> tail;
  std::uint64_t max_bytes = 0;
  bool operator==(const Logs&) const = default;
};

struct Wait {
  std::string id;
  std::string timeout;
  std::uint64_t tail = 0;
  bool operator==(const Wait&) const = default;
};

struct Kill {
  std::string id;
  std::string signal;
  bool operator==(const Kill&) const = default;
};

struct List {
  std::optional<std::string> host;
  bool all = false;
  bool operator==(const List&) const = default;
};

struct Rm {
  std::string id;
  bool operator==(const Rm&) const = default;
};

struct Prune {
  std::optional<std::string> host;
  std::string older_than;
  bool operator==(const Prune&) const = default;
};

}  // namespace job_cmd_entries

struct JobCmd {
  using Start = job_cmd_entries::Start;
  using Status = job_cmd_entries::Status;
  using Logs = job_cmd_entries::Logs;
  using Wait = job_cmd_entries::Wait;
  using Kill = job_cmd_entries::Kill;
  using List = job_cmd_entries::List;
  using Rm = job_cmd_entries::Rm;
  using Prune = job_cmd_entries::Prune;

  // One alternative per row of the subcommand table (job_args.cpp), in its order: the build checks it.
  std::variant<Start, Status, Logs, Wait, Kill, List, Rm, Prune> value;
  bool operator==(const JobCmd&) const = default;
};

extern const CommandSpec kJobCommand;

Result<JobCmd> job_from_matches(Matches& m);

// The definition of the subcommand the record holds.
const CommandSpec* subcommand_spec(const JobCmd& cmd);

}  // namespace pelk::cli

// `pelk forward`: port forwards held by the daemon, and the record they fill.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// The entries of `ForwardCmd`, one per subcommand.
namespace forward_cmd_entries {

struct Add {
  std::string host;
  std::optional<std::string> local;
  std::optional<std::string> remote;
  std::optional<std::string> dynamic;
  bool operator==(const Add&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};

struct Stop {
  std::string id;
  bool operator==(const Stop&) const = default;
};

}  // namespace forward_cmd_entries

struct ForwardCmd {
  using Add = forward_cmd_entries::Add;
  using List = forward_cmd_entries::List;
  using Stop = forward_cmd_entries::Stop;
  // One alternative per row of the subcommand table (forward_args.cpp), in its order: the build checks it.
  std::variant<Add, List, Stop> value;
  bool operator==(const ForwardCmd&) const = default;
};

extern const CommandSpec kForwardCommand;

Result<ForwardCmd> forward_from_matches(Matches& m);

// The definition of the subcommand the record holds.
const CommandSpec* subcommand_spec(const ForwardCmd& cmd);

}  // namespace pelk::cli

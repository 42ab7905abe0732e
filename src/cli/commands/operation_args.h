// `pelk operation` (alias `op`): the recoverable operations left by `exec --no-wait` / `--yield`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// The entries of `OperationCmd`, one per subcommand.
namespace operation_cmd_entries {

struct Status {
  std::string id;
  bool operator==(const Status&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};

struct Wait {
  std::string id;
  std::string timeout;
  bool operator==(const Wait&) const = default;
};

struct Cancel {
  std::string id;
  bool operator==(const Cancel&) const = default;
};

struct Read {
  std::string id;
  std::optional<std::string> host;
  std::string stream;
  std::uint64_t offset = 0;
  std::size_t limit = 0;
  bool operator==(const Read&) const = default;
};

}  // namespace operation_cmd_entries

struct OperationCmd {
  using Status = operation_cmd_entries::Status;
  using List = operation_cmd_entries::List;
  using Wait = operation_cmd_entries::Wait;
  using Cancel = operation_cmd_entries::Cancel;
  using Read = operation_cmd_entries::Read;
  // One alternative per row of the subcommand table (operation_args.cpp), in its order: the build checks it.
  std::variant<Status, List, Wait, Cancel, Read> value;
  bool operator==(const OperationCmd&) const = default;
};

extern const CommandSpec kOperationCommand;

Result<OperationCmd> operation_from_matches(Matches& m);

// The definition of the subcommand the record holds.
const CommandSpec* subcommand_spec(const OperationCmd& cmd);

}  // namespace pelk::cli

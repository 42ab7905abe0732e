// `pelk config` (with its optional `import`) and `pelk path`: the local installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// The entries of `ConfigCmd`, one per subcommand.
namespace config_cmd_entries {

struct Import {
  std::filesystem::path dir;
  bool dry_run = false;
  bool operator==(const Import&) const = default;
};

}  // namespace config_cmd_entries

struct ConfigCmd {
  using Import = config_cmd_entries::Import;
  // One alternative per row of the subcommand table (config_args.cpp), in its order: the build checks it.
  std::variant<Import> value;
  bool operator==(const ConfigCmd&) const = default;
};

// The `config` entry of the command line (not the data folder's configuration record).
struct Config {
  std::optional<ConfigCmd> cmd;  // absent: show the configuration
  bool operator==(const Config&) const = default;
};

struct Path {
  std::string action;
  bool operator==(const Path&) const = default;
};

extern const CommandSpec kConfigCommand;
extern const CommandSpec kPathCommand;

// Reads the `import` subcommand out of the `config` matches.
Result<ConfigCmd> config_cmd_from_matches(Matches& m);
Result<Config> config_from_matches(Matches& m);
Result<Path> path_from_matches(Matches& m);

// The definition of the subcommand the record holds; null when it holds none.
const CommandSpec* subcommand_spec(const Config& config);

}  // namespace pelk::cli

// `config` runs on its own; its one subcommand, `import`, is optional (a row of its table).
#include "cli/commands/config_args.h"

#include <array>

#include "cli/commands/config.h"
#include "cli/commands/read_util.h"
#include "cli/commands/subcommand_table.h"

namespace pelk::cli {
namespace {

// read_import takes the values by these ids, so the two must change together.
constexpr std::array<ArgSpec, 2> kImportArgs{{
    {.id = "dir", .value_name = "DIR", .kind = ValueKind::Path, .required = true},
    {.id = "dry_run", .long_name = "dry-run", .short_name = 'n', .kind = ValueKind::Flag},
}};

constexpr CommandSpec kImport{
    .name = "import",
    .about = "Merge another data folder (e.g. an old `data` beside pelk.exe): hosts and remotes are added by alias "
             "with their secrets, records are merged; nothing here is overwritten",
    .args = kImportArgs};

Result<ConfigCmd::Import> read_import(Matches& m) {
  ConfigCmd::Import i;
  PELK_READ(i.dir, m.take_path("dir"));
  PELK_READ(i.dry_run, m.take_flag("dry_run"));
  return i;
}

// Fixes the two types that all config rows share. Arm is `auto` because an arm takes its own
// record, as config_import takes ConfigCmd::Import, and not the ConfigCmd that the row's ConfigArm
// is given.
template <class Record, Result<Record> (*Read)(Matches&), auto Arm>
constexpr SubcommandRow<ConfigCmd, ConfigArm> subcommand(const CommandSpec& spec) {
  return subcommand_row<ConfigCmd, ConfigArm, Record, Read, Arm>(spec);
}

constexpr SubcommandTable<ConfigCmd, ConfigArm> kTable{{
    subcommand<ConfigCmd::Import, read_import, config_import>(kImport),
}};
static_assert(rows_follow_alternatives(kTable), "one row per config subcommand, in the order of ConfigCmd");

// Kept as a named constant with static storage because kConfigCommand refers to it for as long as
// the process runs.
constexpr auto kConfigSubcommands = row_specs(kTable);

// With the default in place, a bare `pelk path` reads as `status`, the action that changes
// nothing.
constexpr std::array<ArgSpec, 1> kPathArgs{{
    {.id = "action", .value_name = "ACTION", .default_value = "status", .possible_values = "status add rm"},
}};

}  // namespace

// Unlike the root, this does not set subcommand_required, so a bare `pelk config` parses and
// config_from_matches leaves `cmd` empty.
constinit const CommandSpec kConfigCommand{
    .name = "config",
    .about = "Show configuration and paths; `import DIR` merges another data folder into this one",
    .subcommands = kConfigSubcommands,
};

constinit const CommandSpec kPathCommand{
    .name = "path",
    .about = "Show which `pelk` new terminals run (default, read-only). `add`/`rm` edit the user PATH (ask the user "
             "first); running programs keep their old PATH",
    .args = kPathArgs,
};

// kTable is private to this source file and usable at compile time; this copy is the one that
// run_config_command reaches through the header.
constinit const SubcommandTable<ConfigCmd, ConfigArm> kConfigRows = kTable;

Result<ConfigCmd> config_cmd_from_matches(Matches& m) { return read_chosen_subcommand(kConfigRows, m); }

Result<Config> config_from_matches(Matches& m) {
  Config c;
  // Without this test a bare `config` would be read as if it had a subcommand. For `config import
  // D` the name finds its row and `cmd` holds an Import with dir D and dry_run false; otherwise
  // `cmd` stays empty, which run_config_command takes as a request to show the configuration.
  if (m.subcommand && find_subcommand_row(kConfigRows, m.subcommand->name)) {
    PELK_READ(c.cmd, config_cmd_from_matches(m));
  }
  return c;
}

const CommandSpec* subcommand_spec(const Config& config) {
  return config.cmd ? row_of(kConfigRows, *config.cmd).spec : nullptr;
}

Result<Path> path_from_matches(Matches& m) {
  Path p;
  PELK_READ(p.action, m.take_text("action"));
  return p;
}

}  // namespace pelk::cli

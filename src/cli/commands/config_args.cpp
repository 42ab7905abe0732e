// `config` runs on its own; its one subcommand, `import`, is optional.
#include "cli/commands/config_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

constexpr std::array<ArgSpec, 2> kImportArgs{{
    {.id = "dir", .value_name = "DIR", .kind = ValueKind::Path, .required = true},
    {.id = "dry_run", .long_name = "dry-run", .short_name = 'n', .kind = ValueKind::Flag},
}};

constexpr CommandSpec kImport{
    .name = "import",
    .about = "Merge another data folder (e.g. an old `data` beside pelk.exe): hosts and remotes are added by alias "
             "with their secrets, records are merged; nothing here is overwritten",
    .args = kImportArgs};
constexpr const CommandSpec* kConfigSubcommands[] = {&kImport};

constexpr std::array<ArgSpec, 1> kPathArgs{{
    {.id = "action", .value_name = "ACTION", .default_value = "status", .possible_values = "status add rm"},
}};

}  // namespace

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

Result<ConfigCmd> config_cmd_from_matches(Matches& m) {
  auto sub = take_required_subcommand(m);
  if (!sub) return fail(std::move(sub.error()));
  auto& [name, im] = *sub;
  if (name != "import") return fail(unknown_subcommand_error(name));
  ConfigCmd::Import i;
  PELK_READ(i.dir, im.take_path("dir"));
  PELK_READ(i.dry_run, im.take_flag("dry_run"));
  return ConfigCmd{std::move(i)};
}

Result<Config> config_from_matches(Matches& m) {
  Config c;
  if (m.subcommand && m.subcommand->name == "import") PELK_READ(c.cmd, config_cmd_from_matches(m));
  return c;
}

Result<Path> path_from_matches(Matches& m) {
  Path p;
  PELK_READ(p.action, m.take_text("action"));
  return p;
}

}  // namespace pelk::cli

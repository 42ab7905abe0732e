#include "cli/commands/config.h"

#include "cli/render/report_printers.h"
#include "store/migration.h"
#include "store/secret_store.h"

namespace pelk::cli {

Result<int> config_import(const ConfigCmd::Import& import, CommandContext& ctx) {
  auto report = import_data_dir(import.dir, ctx.dir, import.dry_run);
  if (!report) return fail(report.error());
  print_migrate_report(ctx.json, *report, import.dry_run);
  return 0;
}

Result<int> run_config_command(Config& args, CommandContext& ctx) {
  if (args.cmd) return row_of(kConfigRows, *args.cmd).arm(*args.cmd, ctx);
  // The runner read config.toml already; its failure is this command's outcome.
  if (!ctx.config) return fail(ctx.config.error());
  // A store that cannot be opened shows as no back end; the command still succeeds.
  auto store = open_secret_store(ctx.dir);
  std::string_view backend = store ? secret_backend_name(store->backend) : std::string_view();
  print_config(ctx.json, ctx.dir, *ctx.config, backend);
  return 0;
}

}  // namespace pelk::cli

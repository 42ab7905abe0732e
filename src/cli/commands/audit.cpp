/*
 * Reads the audit records that the tail and host arguments select and prints them; a failed print
 * fails the command.
 */
#include "cli/commands/audit.h"

#include "cli/render/report_printers.h"
#include "core/log/audit_log.h"

namespace pelk::cli {

Result<int> run_audit_command(Audit& args, CommandContext& ctx) {
  auto records = read_audit_log(ctx.dir.root, args.tail, args.host);
  if (auto printed = print_audit_records(ctx.json, records); !printed) return fail(printed.error());
  return 0;
}

}  // namespace pelk::cli

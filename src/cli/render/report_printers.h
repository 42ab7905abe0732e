// What the local data-folder commands print: audit records, the configuration with its paths,
// and the report of merging another data folder. Each prints one result by the output rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log/audit_log.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/migration.h"

namespace pelk {

// "{ts to the second} {action} {host|-}[ [target]][ $ command][ => exit N][ !! error]\n"
std::string render_audit_line(const AuditRecord& record);
// JSON: one array of the records; text: one line per record, nothing when there are none.
Result<void> print_audit_records(bool json, const std::vector<AuditRecord>& records);

// The effective configuration as a TOML document, keys in the file's order; empty when it cannot
// be written.
std::string config_toml_text(const Config& config);
// JSON: {home, config_file, hosts_file, secret_backend, config}; text: the paths, the back end and
// the configuration as TOML.
void print_config(bool json, const DataDir& dir, const Config& config, std::string_view secret_backend);

// JSON: the report's ten members; text: "[dry run: would have ]{moved|merged} FROM into INTO" and
// the summary line.
void print_migrate_report(bool json, const MigrateReport& report, bool dry_run);

}  // namespace pelk

/*
 * Turns audit records, the configuration and a merge report into either one JSON line or plain
 * text, chosen by the json flag. Each printer gathers its whole result in one string and only then
 * hands it to print_json_line or print_text, so nothing has reached standard output while the
 * result is still being built. The configuration text goes through a TomlDocument that
 * write_config_toml fills key by key, and print_config places the finished document under the
 * paths.
 */
#include "cli/render/report_printers.h"

#include <fmt/format.h>

#include "cli/render/output.h"
#include "core/json/writer.h"
#include "core/protocol/result_codec.h"
#include "platform/path_text.h"
#include "store/config_json.h"
#include "store/toml_writer.h"

namespace pelk {
namespace {

// The first `n` bytes, or the whole text when it is shorter or the cut would split a character.
std::string_view head_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut just before it would leave
  // half a character behind. With n = 19 the byte looked at is text[19], the first one that would
  // be dropped; the size check above keeps that index in range.
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) return text;
  return text.substr(0, n);
}

// Writes the keys in the order they are to appear and stops at the first one that fails, returning
// that error. The document then holds only the keys before it, so a caller must not use it after a
// failure. A new configuration field shows up in the printed text only when it gets a line here.
Result<void> write_config_toml(TomlDocument& doc, const Config& c) {
  // The leading run of plain counts, widened to 64 bits so that one loop can write them. The order
  // of the rows is the order of the keys in the output.
  const std::pair<std::string_view, std::uint64_t> counts[] = {
      {"max_output_bytes", c.max_output_bytes},
      {"output_file_max_bytes", c.output_file_max_bytes},
      {"exec_concurrency", c.exec_concurrency},
      {"exec_queue_limit", c.exec_queue_limit},
      {"exec_per_host", c.exec_per_host},
      {"exec_queue_timeout_secs", c.exec_queue_timeout_secs},
      {"operation_limit", c.operation_limit},
      {"exec_timeout_secs", c.exec_timeout_secs},
      {"connect_timeout_secs", c.connect_timeout_secs},
      {"keepalive_secs", c.keepalive_secs},
      {"daemon_idle_exit_secs", c.daemon_idle_exit_secs},
      {"session_idle_close_secs", c.session_idle_close_secs},
      {"connection_idle_secs", c.connection_idle_secs},
  };
  for (const auto& [key, value] : counts) {
    if (auto r = toml_write_u64_field(doc, key, value); !r) return r;
  }
  if (auto r = toml_write_u16_field(doc, "session_cols", c.session_cols); !r) return r;
  if (auto r = toml_write_u16_field(doc, "session_rows", c.session_rows); !r) return r;
  if (auto r = toml_write_text_field(doc, "host_key_policy", c.host_key_policy); !r) return r;
  if (auto r = toml_write_bool_field(doc, "use_system_known_hosts", c.use_system_known_hosts); !r) return r;
  if (auto r = toml_write_bool_field(doc, "use_agent", c.use_agent); !r) return r;
  if (auto r = toml_write_bool_field(doc, "use_default_keys", c.use_default_keys); !r) return r;
  if (auto r = toml_write_bool_field(doc, "compression", c.compression); !r) return r;
  // Every key is shown, none left out: no responders reads "responders = []".
  std::vector<TomlResponderRow> rows;
  rows.reserve(c.responders.size());
  // Copies each rule into the row type the TOML writer takes, keeping the order of the rules.
  for (const auto& rule : c.responders) rows.push_back({rule.pattern, rule.reply, rule.enter});
  if (auto r = responders_to_toml(doc, rows); !r) return r;
  if (auto r = toml_write_u64_field(doc, "outputs_retention_hours", c.outputs_retention_hours); !r) return r;
  if (auto r = toml_write_u64_field(doc, "outputs_max_mb", c.outputs_max_mb); !r) return r;
  if (auto r = toml_write_text_list_field(doc, "busy_patterns", c.busy_patterns); !r) return r;
  if (auto r = toml_write_u64_field(doc, "backup_keep", c.backup_keep); !r) return r;
  if (auto r = toml_write_u64_field(doc, "backup_retention_days", c.backup_retention_days); !r) return r;
  if (auto r = toml_write_u64_field(doc, "job_retention_days", c.job_retention_days); !r) return r;
  if (auto r = toml_write_bool_field(doc, "event_log", c.event_log); !r) return r;
  if (auto r = toml_write_u64_field(doc, "event_log_max_mb", c.event_log_max_mb); !r) return r;
  if (auto r = toml_write_u64_field(doc, "event_log_keep", c.event_log_keep); !r) return r;
  if (auto r = toml_write_u64_field(doc, "kob_multipart_threshold_mb", c.kob_multipart_threshold_mb); !r) return r;
  if (auto r = toml_write_u64_field(doc, "kob_part_size_mb", c.kob_part_size_mb); !r) return r;
  if (auto r = toml_write_u64_field(doc, "kob_concurrency", c.kob_concurrency); !r) return r;
  if (auto r = toml_write_u64_field(doc, "kob_request_timeout_secs", c.kob_request_timeout_secs); !r) return r;
  if (auto r = toml_write_bool_field(doc, "auto_update", c.auto_update); !r) return r;
  return toml_write_text_field(doc, "update_channel", c.update_channel);
}

}  // namespace

// Optional parts are tested for presence, not for their value, so an exit code of 0 still prints "
// => exit 0". A missing host becomes "-", which keeps the third column filled.
std::string render_audit_line(const AuditRecord& r) {
  // Nineteen bytes hold a timestamp such as 2024-05-01T12:34:56; a fraction or zone after the
  // seconds is cut off.
  std::string line(head_bytes(r.ts, 19));
  line += ' ';
  line += r.action;
  line += ' ';
  line += r.host ? std::string_view(*r.host) : std::string_view("-");
  if (r.target) line += fmt::format(" [{}]", *r.target);
  if (r.command) line += fmt::format(" $ {}", *r.command);
  if (r.exit_code) line += fmt::format(" => exit {}", *r.exit_code);
  if (r.error) line += fmt::format(" !! {}", *r.error);
  line += '\n';
  return line;
}

// In JSON mode one record that cannot be written fails the whole call before anything is printed,
// so a reader never gets half an array. Text mode has no failing path.
Result<void> print_audit_records(bool json, const std::vector<AuditRecord>& records) {
  std::string out;
  if (json) {
    out += '[';
    for (const AuditRecord& record : records) {
      auto line = audit_record_line(record);
      if (!line) return fail(ErrorCode::Internal, "json: an audit record cannot be written");
      // The opening bracket is the one byte present before the first record, so a size above 1
      // means a record is already in and a comma is due. No records at all gives "[]".
      if (out.size() > 1) out += ',';
      // The record's text may end with a line feed, which would break the one-line result if it
      // stayed inside the array.
      if (line->ends_with('\n')) line->pop_back();
      out += *line;
    }
    out += ']';
    print_json_line(out);
    return {};
  }
  for (const AuditRecord& record : records) out += render_audit_line(record);
  print_text(out);
  return {};
}

// The reason for a failure is dropped here; the caller sees just the empty string.
std::string config_toml_text(const Config& config) {
  TomlDocument doc;
  if (!write_config_toml(doc, config)) return {};
  return doc.finish();
}

// The JSON carries the configuration as a nested object, while the text shows it as TOML after a
// blank line.
void print_config(bool json, const DataDir& dir, const Config& config, std::string_view secret_backend) {
  if (json) {
    std::string out;
    JsonObjectWriter w(out);
    w.write_text("home", path_utf8(dir.root));
    w.write_text("config_file", path_utf8(dir.config_file_path()));
    w.write_text("hosts_file", path_utf8(dir.hosts_file_path()));
    w.write_text("secret_backend", secret_backend);
    w.key("config");
    // The writer appends to this same string, so the object's text can be put straight behind the
    // key. It has to happen between key() and close(), or the value would land in the wrong place.
    out += result_json_text(config);
    w.close();
    print_json_line(out);
    return;
  }
  print_text(fmt::format("home: {}\nconfig: {}\nhosts: {}\nsecret backend: {}\n\n{}", path_utf8(dir.root),
                         path_utf8(dir.config_file_path()), path_utf8(dir.hosts_file_path()), secret_backend,
                         config_toml_text(config)));
}

// The JSON takes dry_run from the report and the text takes it from the parameter, so the two
// forms agree when the caller passes the same value in both.
void print_migrate_report(bool json, const MigrateReport& report, bool dry_run) {
  if (json) {
    std::string out;
    JsonObjectWriter w(out);
    w.write_text("from", report.from);
    w.write_text("into", report.into);
    w.write_bool("adopted", report.adopted);
    w.write_bool("dry_run", report.dry_run);
    w.write_text_list("hosts", report.hosts);
    w.write_text_list("remotes", report.remotes);
    w.write_u64("secrets", report.secrets);
    w.write_u64("audit_records", report.audit_records);
    w.write_u64("files", report.files);
    w.write_text_list("skipped", report.skipped);
    w.close();
    print_json_line(out);
    return;
  }
  // A dry run that would not adopt the folder reads "dry run: would have merged A into B"; a real
  // adoption reads "moved A into B".
  print_text(fmt::format("{}{} {} into {}\n{}\n", dry_run ? "dry run: would have " : "",
                         report.adopted ? "moved" : "merged", report.from, report.into,
                         migration_report_line(report)));
}

}  // namespace pelk

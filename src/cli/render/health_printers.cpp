/*
 * Prints a host's health report and its performance samples, as JSON or as text. The health report
 * arrives as loose JSON and is read member by member, so a part that is missing or does not decode
 * is left out while the rest is still shown. The performance result is already typed and needs no
 * such checks.
 */
#include "cli/render/health_printers.h"

#include <fmt/format.h>

#include "cli/render/json_members.h"
#include "cli/render/output.h"
#include "cli/render/status_text.h"
#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/protocol/status_records.h"
#include "core/text/number_text.h"

namespace pelk {
namespace {

// The `avg` of one metric of the five-second sample, or "-".
std::string average_text(const JsonValue& perf, const char* metric) {
  // A missing metric, one that is not an object and an average that is not a number all end in
  // "-", so the caller can print its line without testing them.
  const JsonValue* stat = cli::json_member(perf, metric);
  if (!stat || !stat->is_object()) return "-";
  const JsonValue* avg = cli::json_member(*stat, "avg");
  if (!avg || !avg->is_number()) return "-";
  return plain_number_text(avg->get<double>());
}

}  // namespace

std::string health_report_text(const JsonValue& report) {
  if (!report.is_object()) return "?: ISSUES FOUND\n";
  std::string host = cli::json_text_member(report, "host").value_or("?");
  const JsonValue* healthy = cli::json_member(report, "healthy");
  // Only a true boolean counts as healthy; a missing member or one of another type is reported as
  // issues.
  const bool ok = healthy && healthy->is_boolean() && healthy->get<bool>();
  std::string out = fmt::format("{}: {}\n", host, ok ? "healthy (no warnings)" : "ISSUES FOUND");

  // One finding a newer daemon spells differently (a severity this client does not know) costs
  // only itself: the others are still the diagnosis, and --json passes every one on as it came.
  std::vector<Finding> findings;
  if (const JsonValue* member = cli::json_member(report, "findings"); member && member->is_array()) {
    for (const JsonValue& element : *member) {
      if (auto finding = decode_result<Finding>(element)) findings.push_back(std::move(*finding));
    }
  }
  if (!findings.empty()) out += "findings:\n" + render_findings(findings);
  // A status that fails to decode drops this block alone.
  if (const JsonValue* status = cli::json_member(report, "status")) {
    auto decoded = deserialize_diag_status_from_value(*status);
    if (decoded) {
      // The status block takes the name from the report's first line, so both show the same host,
      // even when that is "?".
      decoded->host = host;
      out += "\n" + render_status_probe(*decoded);
    }
  }
  // The line appears whenever the member is an object, so an empty one prints "-" for all three
  // figures.
  if (const JsonValue* perf = cli::json_member(report, "perf_5s"); perf && perf->is_object()) {
    out += fmt::format("perf (5s avg): cpu {}%  iowait {}%  disk util {}%\n", average_text(*perf, "cpu_pct"),
                       average_text(*perf, "iowait_pct"), average_text(*perf, "disk_util_max_pct"));
  }
  if (const JsonValue* errors = cli::json_member(report, "recent_errors"); errors && errors->is_array() && !errors->empty()) {
    out += "recent errors (1h):\n";
    // An entry that is not a string becomes an indented empty line, so the number of lines still
    // matches the number of entries.
    for (const JsonValue& line : *errors) out += fmt::format("  {}\n", line.is_string() ? line.get<std::string>() : "");
  }
  return out;
}

void print_health_report(bool json, const JsonValue& report) {
  if (json) print_json_value(report);
  else print_text(health_report_text(report));
}

// The table follows the order in which the summary is stored; findings and the hint come after it
// only when present.
std::string perf_text(const PerfResult& perf) {
  std::string out = fmt::format("{}  {} samples every {}s ({})\n", perf.host, perf.samples,
                                plain_number_text(perf.interval_secs), perf.os);
  // Header and data rows go through the same format, which keeps them aligned: names to the left
  // in 18 columns, figures to the right in 9. Longer values widen their row.
  auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e) {
    return fmt::format("{:<18} {:>9} {:>9} {:>9} {:>9}\n", a, b, c, d, e);
  };
  out += row("metric", "min", "avg", "p95", "max");
  for (const auto& [name, stat] : perf.summary) {
    out += row(name, plain_number_text(stat.min), plain_number_text(stat.avg), plain_number_text(stat.p95),
               plain_number_text(stat.max));
  }
  if (!perf.findings.empty()) out += "findings:\n" + render_findings(perf.findings);
  if (perf.hint) out += fmt::format("[hint] {}\n", *perf.hint);
  return out;
}

void print_perf(bool json, const PerfResult& perf) {
  if (json) print_json_line(result_json_text(perf));
  else print_text(perf_text(perf));
}

}  // namespace pelk

// The printers of `pelk diag` and `pelk perf`: the diagnosis object as received under --json, or
// its verdict, findings, status block, five-second averages and recent errors as text; and a
// performance sample as its JSON object or a header line, a statistics table, findings and hint.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/perf_records.h"

namespace pelk {

// Tolerates missing or odd members (each is shown as "?" or "-" or left out), except findings
// that do not read and an answer that is no object: INTERNAL "unexpected response: {}".
Result<std::string> health_report_text(const JsonValue& report);
Result<void> print_health_report(bool json, const JsonValue& report);

std::string perf_text(const PerfResult& perf);
void print_perf(bool json, const PerfResult& perf);

}  // namespace pelk

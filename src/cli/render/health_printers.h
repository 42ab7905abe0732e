// The printers of `pelk diag` and `pelk perf`: the diagnosis object as received under --json, or
// its verdict, findings, status block, five-second averages and recent errors as text; and a
// performance sample as its JSON object or a header line, a statistics table, findings and hint.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/perf_records.h"

namespace pelk {

// Never fails: a member, or one finding, that does not read is left out (or shown as "?" or "-"),
// and an answer that is no object is the verdict line alone.
std::string health_report_text(const JsonValue& report);
void print_health_report(bool json, const JsonValue& report);

std::string perf_text(const PerfResult& perf);
void print_perf(bool json, const PerfResult& perf);

}  // namespace pelk

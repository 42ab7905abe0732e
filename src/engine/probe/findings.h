// The health rules of a status report: fixed thresholds over file systems, memory, load, CPU,
// disks, processes, services, containers and the kernel, each rule with its message and, for
// most, a command to run next. Read-only; the same for every kind of host.
#pragma once

#include <vector>

#include "core/protocol/status_records.h"

namespace pelk {

// The findings of one report, critical first, then warning, then info, rule order kept among equals.
std::vector<Finding> judge_status(const HostStatus& status);

// Stable: critical, warning, info.
void sort_findings_by_severity(std::vector<Finding>& findings);

}  // namespace pelk

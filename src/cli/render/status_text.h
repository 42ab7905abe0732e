// The compact text of a host's status report (`pelk status` without --json) and the findings
// block that the diagnosis and performance printers share.
#pragma once

#include <string>
#include <vector>

#include "core/protocol/status_records.h"

namespace pelk {

// Head line, CPU, memory, disks, disk activity, network, processes, ports, failed units,
// containers, OOM events, findings and notes; every line ends in a line feed.
std::string render_status_probe(const HostStatus& status);

// "  [WARNING] message\n" per finding, with "      try: suggestion\n" after it when it has one.
std::string render_findings(const std::vector<Finding>& findings);

}  // namespace pelk

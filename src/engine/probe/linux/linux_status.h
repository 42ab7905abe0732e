// The Linux status probe: the script sent to the host and the reader that turns its sections into
// a status report (system, CPU over the one-second sample, memory, file systems, disk and network
// rates, processes, ports, failed units, containers, pressure and OOM kills).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/status_records.h"
#include "engine/probe/status_sections.h"

namespace pelk {

// 55 lines, 4186 bytes, with the "__TOP1__" placeholder.
extern const std::string_view kLinuxStatusScript;

// Never fails: a missing or odd section leaves its fields absent, zero or empty.
HostStatus parse_linux_status(const StatusSections& sections, std::string_view kind);

// /proc/diskstats: device name to the counters of words 4 to 14 that read.
std::map<std::string, std::vector<std::uint64_t>, std::less<>> parse_diskstats(std::string_view text);
// /proc/net/dev without its headers: interface to (bytes received, bytes sent).
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> parse_net_dev(std::string_view text);

}  // namespace pelk

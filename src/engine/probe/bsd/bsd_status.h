// The status probe of FreeBSD, OpenBSD, NetBSD, DragonFly and macOS: one script for all of them
// and the reader of its sections (macOS readings where the kind is "darwin", FreeBSD-style ones
// elsewhere). No disk activity, failed units, pressure or OOM data on these hosts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/status_records.h"
#include "engine/probe/status_sections.h"

namespace pelk {

// 38 lines, 1731 bytes, with the "__TOP1__" placeholder.
extern const std::string_view kBsdStatusScript;

// Never fails: a missing or odd section leaves its fields absent, zero or empty.
HostStatus parse_bsd_status(const StatusSections& sections, std::string_view kind);

using InterfaceBytes = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;
// One `netstat -ibn` sample: interface to (Ibytes, Obytes), read at the header's distances from
// the row's end (so a blank address column does not shift them).
InterfaceBytes parse_netstat_link_rows(std::string_view text);
// The percentage in the comma-separated part of a `top` "CPU usage" line that holds `word`.
std::optional<double> cpu_usage_percent(std::string_view text, std::string_view word);
// "total" or "used" of `sysctl vm.swapusage` in whole MB.
std::uint64_t swap_usage_mb(std::string_view text, std::string_view key);
// The words of the text that are unsigned numbers, in order.
std::vector<std::uint64_t> collect_u64_words(std::string_view text);

}  // namespace pelk

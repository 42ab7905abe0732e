// The lenient readers every probe parser shares: loose numbers ("12.5%", "7."), counter lines,
// block-device and interface names, and the tables of df, ps, `uniq -c` and `docker ps`. A field
// that does not read is skipped or takes its default; no reader fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/protocol/status_records.h"

namespace pelk {

// Trimmed, trailing '%' then trailing '.' removed, then read as a float / unsigned number.
std::optional<double> parse_loose_f64(std::string_view text);
std::optional<std::uint32_t> parse_loose_u32(std::string_view text);
std::optional<std::uint64_t> parse_loose_u64(std::string_view text);

// The unsigned numbers after the line's first word, other words skipped ("cpu 10 x 20" -> 10, 20).
std::vector<std::uint64_t> parse_counter_line(std::string_view line);

// sda1, vdb2, xvda1, hda1, nvme0n1p1, mmcblk0p1 (not sda, nvme0n1, dm-0).
bool is_partition_name(std::string_view name);
// loop, ram, zram, sr and fd devices.
bool is_virtual_block_device(std::string_view name);

// Drops quiet virtual interfaces (veth, bridges, docker, ... under 10 KiB/s), orders by traffic,
// then by name, and keeps eight.
std::vector<Net> trim_net_list(std::vector<Net> nets);

// `uname -srmn` (system, node, release, machine): the node, release and machine into the host's
// name, kernel and arch; a missing word leaves empty text.
void read_uname_words(std::string_view text, OsInfo& os);

// `df -P -k` rows (sizes in KiB) with the inode use of `df -P -i` when given.
std::vector<Disk> parse_disk_table(std::string_view blocks, std::optional<std::string_view> inodes);
// A ps table after its header: pid, user, %cpu, %mem, rss KiB, elapsed, stat, command.
std::vector<Proc> parse_proc_table(std::string_view text);
// `uniq -c` lines: count and state letter.
ProcStates parse_proc_states(std::string_view text);
// name|status|image lines.
std::vector<Container> parse_container_list(std::string_view text);

}  // namespace pelk

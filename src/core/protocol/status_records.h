// A host status report (`HostStatus`, read back as "struct Status") and its parts, which the health
// check and the performance report reuse: the system, CPU, load, memory, file systems, disk and network
// throughput, top processes, process-state counts, listening ports, containers and the judge's
// findings. Floats are written in shortest form with a fraction part; a figure that is not available
// (NaN) is written as null and read back as NaN, so one odd figure never makes a report unreadable.
// Producers write 0 where a figure has no denominator. Write and read them with result_codec.h.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/json/decode_error.h"
#include "core/json/schema_fwd.h"
#include "core/json/value_fwd.h"
#include "core/protocol/enums.h"
#include "core/protocol/result_codec.h"
#include "core/protocol/result_parts.h"  // OsInfo

namespace pelk {

struct Cpu {
  std::uint32_t cores = 0;
  double usage_pct = 0;
  double user_pct = 0;
  double system_pct = 0;
  std::optional<double> iowait_pct;  // not every system reports these two
  std::optional<double> steal_pct;
  double idle_pct = 0;
  bool operator==(const Cpu&) const = default;
};

// The 1-, 5- and 15-minute load averages.
using LoadAverages = std::array<double, 3>;

struct Mem {
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
  std::uint64_t available_mb = 0;
  double used_pct = 0;
  std::uint64_t swap_total_mb = 0;
  std::uint64_t swap_used_mb = 0;
  bool operator==(const Mem&) const = default;
};

struct Disk {
  std::string mount;
  std::string fs;
  double size_gb = 0;
  double used_gb = 0;
  double avail_gb = 0;
  double used_pct = 0;
  std::optional<double> inodes_used_pct;
  bool operator==(const Disk&) const = default;
};

struct DiskIo {
  std::string device;
  double read_kbs = 0;
  double write_kbs = 0;
  double util_pct = 0;
  bool operator==(const DiskIo&) const = default;
};

struct Net {
  std::string iface;
  double rx_kbs = 0;
  double tx_kbs = 0;
  double rx_total_mb = 0;
  double tx_total_mb = 0;
  bool operator==(const Net&) const = default;
};

struct Proc {
  std::uint32_t pid = 0;
  std::string user;
  double cpu_pct = 0;
  double mem_pct = 0;
  double rss_mb = 0;
  std::uint64_t elapsed_secs = 0;
  std::string stat;
  std::string command;
  bool operator==(const Proc&) const = default;
};

struct Port {
  std::string addr;
  std::uint16_t port = 0;
  std::optional<std::string> process;  // often unknown without root
  bool operator==(const Port&) const = default;
};

struct Container {
  std::string name;
  std::string status;
  std::string image;
  bool operator==(const Container&) const = default;
};

struct Finding {
  Severity severity = Severity::Info;
  std::string message;
  std::optional<std::string> suggestion;
  bool operator==(const Finding&) const = default;
};

// Processes per state letter; the JSON order of its members means nothing.
using ProcStates = std::unordered_map<std::string, std::uint64_t>;

struct HostStatus {
  std::string host;
  OsInfo os;
  std::optional<Cpu> cpu;
  std::optional<LoadAverages> load;
  std::optional<Mem> mem;
  std::vector<Disk> disks;
  std::vector<DiskIo> disk_io;
  std::vector<Net> net;
  std::vector<Proc> top_cpu;
  std::vector<Proc> top_mem;
  ProcStates proc_states;
  std::vector<Port> ports;
  std::vector<std::string> failed_units;
  bool services_checked = false;  // false: an empty failed_units says nothing
  std::vector<Container> containers;
  std::vector<std::string> pressure;
  std::vector<std::string> oom_events;
  std::optional<std::string> oom_window;  // "24h" or "boot"
  std::vector<Finding> findings;
  std::vector<std::string> notes;
  std::string collected_at;
  std::uint64_t duration_ms = 0;
  bool operator==(const HostStatus&) const = default;
};

const JsonRecordSchema<Cpu>& json_schema_of(std::type_identity<Cpu>);
const JsonRecordSchema<Mem>& json_schema_of(std::type_identity<Mem>);
const JsonRecordSchema<Disk>& json_schema_of(std::type_identity<Disk>);
const JsonRecordSchema<DiskIo>& json_schema_of(std::type_identity<DiskIo>);
const JsonRecordSchema<Net>& json_schema_of(std::type_identity<Net>);
const JsonRecordSchema<Proc>& json_schema_of(std::type_identity<Proc>);
const JsonRecordSchema<Port>& json_schema_of(std::type_identity<Port>);
const JsonRecordSchema<Container>& json_schema_of(std::type_identity<Container>);
const JsonRecordSchema<Finding>& json_schema_of(std::type_identity<Finding>);
const JsonRecordSchema<HostStatus>& json_schema_of(std::type_identity<HostStatus>);

// The health check's parts: null for an absent part (an empty list is result_list_to_value's []).
JsonValue cpu_to_value(const std::optional<Cpu>& cpu);
JsonValue load_to_value(const std::optional<LoadAverages>& load);
JsonValue mem_to_value(const std::optional<Mem>& mem);

// The `status` member of a diag result, which the health check builds from the parts alone: as the
// report reader, but `host`, `collected_at` and `duration_ms` may be missing.
Decoded<HostStatus> deserialize_diag_status_from_value(JsonValue value);
// `proc_states` from a value (consumed): an object of unsigned counts ("a map", "u64").
Decoded<ProcStates> deserialize_count_map_value(JsonValue value);

// A figure a producer computed, or 0 when it is not finite (a share of nothing).
inline double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

}  // namespace pelk

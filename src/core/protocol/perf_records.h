// A performance report (`PerfResult`): the time series of samples, a min/avg/p95/max summary per metric
// and the findings drawn from them. Floats follow the status report's rules (status_records.h): a figure
// that is not available travels as null and reads back as NaN. Write and read with result_codec.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/decode_error.h"
#include "core/json/schema_fwd.h"
#include "core/json/value_fwd.h"
#include "core/protocol/result_codec.h"
#include "core/protocol/status_records.h"  // Finding

namespace pelk {

// One sampling instant, read back as "struct Sample"; a metric the host does not measure is left out.
struct PerfSample {
  double t = 0;  // seconds since the first sample
  std::optional<double> cpu_pct;
  std::optional<double> iowait_pct;
  std::optional<double> steal_pct;
  std::optional<double> mem_used_pct;
  std::optional<double> swap_used_mb;
  std::optional<double> load1;
  std::optional<double> net_rx_kbs;
  std::optional<double> net_tx_kbs;
  std::optional<double> disk_read_kbs;
  std::optional<double> disk_write_kbs;
  std::optional<double> disk_util_max_pct;
  bool operator==(const PerfSample&) const = default;
};

// One metric over the samples that have it, read back as "struct Stat".
struct PerfStat {
  double min = 0;
  double avg = 0;
  double p95 = 0;
  double max = 0;
  bool operator==(const PerfStat&) const = default;
};

// Metric name to its summary, in byte order of the names.
using PerfSummary = std::map<std::string, PerfStat>;

struct PerfResult {
  std::string host;
  std::string os;
  double interval_secs = 0;
  std::uint64_t samples = 0;
  PerfSummary summary;  // always written, {} when no metric has a value
  std::vector<PerfSample> series;
  std::vector<Finding> findings;
  std::optional<std::string> hint;
  bool operator==(const PerfResult&) const = default;
};

const JsonRecordSchema<PerfSample>& json_schema_of(std::type_identity<PerfSample>);
const JsonRecordSchema<PerfStat>& json_schema_of(std::type_identity<PerfStat>);
const JsonRecordSchema<PerfResult>& json_schema_of(std::type_identity<PerfResult>);

// The summary alone (the health check's perf part): one object per metric in name order.
JsonValue stat_map_to_value(const PerfSummary& summary);
// The summary from a value (consumed): an object of `Stat` ("a map").
Decoded<PerfSummary> deserialize_stat_map_value(JsonValue value);

}  // namespace pelk

/*
 * Maps performance reports to and from JSON: the samples, the figures per metric and the report
 * that holds both. The schemas are built once on first use and serve the codec lines at the end.
 * Two further functions convert the summary map on its own, for callers that carry it outside a
 * full report.
 */
#include "core/protocol/perf_records.h"

#include "core/protocol/result_codec_impl.h"

namespace pelk {

const JsonRecordSchema<PerfSample>& json_schema_of(std::type_identity<PerfSample>) {
  using S = PerfSample;
  // The time `t` is a plain double, so a missing figure is NaN; the metrics are optionals, where
  // an empty one is left out and a measured 0 is still written.
  static const auto schema = json_record<S>("Sample", {
      required_field<&S::t>("t", kNullIsNan),
      optional_field<&S::cpu_pct>("cpu_pct", kOmitNone),
      optional_field<&S::iowait_pct>("iowait_pct", kOmitNone),
      optional_field<&S::steal_pct>("steal_pct", kOmitNone),
      optional_field<&S::mem_used_pct>("mem_used_pct", kOmitNone),
      optional_field<&S::swap_used_mb>("swap_used_mb", kOmitNone),
      optional_field<&S::load1>("load1", kOmitNone),
      optional_field<&S::net_rx_kbs>("net_rx_kbs", kOmitNone),
      optional_field<&S::net_tx_kbs>("net_tx_kbs", kOmitNone),
      optional_field<&S::disk_read_kbs>("disk_read_kbs", kOmitNone),
      optional_field<&S::disk_write_kbs>("disk_write_kbs", kOmitNone),
      optional_field<&S::disk_util_max_pct>("disk_util_max_pct", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<PerfStat>& json_schema_of(std::type_identity<PerfStat>) {
  // A NaN in these figures never compares equal, not even to itself, so a PerfStat read back with
  // one differs from its source under the defaulted operator==.
  static const auto schema = json_record<PerfStat>("Stat", {
      required_field<&PerfStat::min>("min", kNullIsNan),
      required_field<&PerfStat::avg>("avg", kNullIsNan),
      required_field<&PerfStat::p95>("p95", kNullIsNan),
      required_field<&PerfStat::max>("max", kNullIsNan),
  });
  return schema;
}

const JsonRecordSchema<PerfResult>& json_schema_of(std::type_identity<PerfResult>) {
  using P = PerfResult;
  // Empty series and findings are left out, whereas summary is a required member and stays even
  // when it holds no metric.
  static const auto schema = json_record<P>("PerfResult", {
      required_field<&P::host>("host"),
      required_field<&P::os>("os"),
      required_field<&P::interval_secs>("interval_secs", kNullIsNan),
      required_field<&P::samples>("samples", kUsize),
      required_field<&P::summary>("summary"),
      defaulted_field<&P::series>("series", kOmitEmpty),
      defaulted_field<&P::findings>("findings", kOmitEmpty),
      optional_field<&P::hint>("hint", kOmitNone),
  });
  return schema;
}

// Uses the map's codec directly, since the summary is a std::map and has no record schema of its
// own; the second argument is left at its default value.
JsonValue stat_map_to_value(const PerfSummary& summary) { return json_detail::Codec<PerfSummary>::value(summary, {}); }

Decoded<PerfSummary> deserialize_stat_map_value(JsonValue value) {
  // Consumes the value and decodes it by the same member type that PerfResult declares for its
  // summary, so the standalone form and the nested one share PerfSummary.
  return member_from_value<PerfSummary>(std::move(value));
}

}  // namespace pelk

PELK_RESULT_CODEC(pelk::PerfSample);
PELK_RESULT_CODEC(pelk::PerfStat);
PELK_RESULT_CODEC(pelk::PerfResult);

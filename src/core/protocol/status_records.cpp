/*
 * Holds the field tables for a host status report and each of its parts, and the conversions by
 * which the health check writes single parts and reads a status built from them. The report's
 * table names the parts as members, while each part has a table of its own that is also used
 * alone. The report and the diag status share one builder and differ only in which members may be
 * missing. Tables are built on first use and never change afterwards, so callers may keep the
 * references.
 */
#include "core/protocol/status_records.h"

#include "core/protocol/result_codec_impl.h"

namespace pelk {

const JsonRecordSchema<Cpu>& json_schema_of(std::type_identity<Cpu>) {
  // With `kNullIsNan` a figure written as null reads back as NaN, but the key itself must still be
  // there: {"usage_pct": null} is accepted for that member, a missing `usage_pct` is not. Since
  // NaN equals nothing, a record holding one compares unequal even to its own copy, so `==` cannot
  // confirm a round trip in that case.
  static const auto schema = json_record<Cpu>("Cpu", {
      required_field<&Cpu::cores>("cores"),
      required_field<&Cpu::usage_pct>("usage_pct", kNullIsNan),
      required_field<&Cpu::user_pct>("user_pct", kNullIsNan),
      required_field<&Cpu::system_pct>("system_pct", kNullIsNan),
      optional_field<&Cpu::iowait_pct>("iowait_pct", kOmitNone),
      optional_field<&Cpu::steal_pct>("steal_pct", kOmitNone),
      required_field<&Cpu::idle_pct>("idle_pct", kNullIsNan),
  });
  return schema;
}

const JsonRecordSchema<Mem>& json_schema_of(std::type_identity<Mem>) {
  // Only `used_pct` takes the null rule; the other members are unsigned integers, which have no
  // NaN to stand for a missing figure.
  static const auto schema = json_record<Mem>("Mem", {
      required_field<&Mem::total_mb>("total_mb"),
      required_field<&Mem::used_mb>("used_mb"),
      required_field<&Mem::available_mb>("available_mb"),
      required_field<&Mem::used_pct>("used_pct", kNullIsNan),
      required_field<&Mem::swap_total_mb>("swap_total_mb"),
      required_field<&Mem::swap_used_mb>("swap_used_mb"),
  });
  return schema;
}

const JsonRecordSchema<Disk>& json_schema_of(std::type_identity<Disk>) {
  static const auto schema = json_record<Disk>("Disk", {
      required_field<&Disk::mount>("mount"),
      required_field<&Disk::fs>("fs"),
      required_field<&Disk::size_gb>("size_gb", kNullIsNan),
      required_field<&Disk::used_gb>("used_gb", kNullIsNan),
      required_field<&Disk::avail_gb>("avail_gb", kNullIsNan),
      required_field<&Disk::used_pct>("used_pct", kNullIsNan),
      optional_field<&Disk::inodes_used_pct>("inodes_used_pct", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<DiskIo>& json_schema_of(std::type_identity<DiskIo>) {
  // Any new floating-point member needs `kNullIsNan` too, or a report in which it is not finite
  // could be written but not read back.
  static const auto schema = json_record<DiskIo>("DiskIo", {
      required_field<&DiskIo::device>("device"),
      required_field<&DiskIo::read_kbs>("read_kbs", kNullIsNan),
      required_field<&DiskIo::write_kbs>("write_kbs", kNullIsNan),
      required_field<&DiskIo::util_pct>("util_pct", kNullIsNan),
  });
  return schema;
}

const JsonRecordSchema<Net>& json_schema_of(std::type_identity<Net>) {
  static const auto schema = json_record<Net>("Net", {
      required_field<&Net::iface>("iface"),
      required_field<&Net::rx_kbs>("rx_kbs", kNullIsNan),
      required_field<&Net::tx_kbs>("tx_kbs", kNullIsNan),
      required_field<&Net::rx_total_mb>("rx_total_mb", kNullIsNan),
      required_field<&Net::tx_total_mb>("tx_total_mb", kNullIsNan),
  });
  return schema;
}

const JsonRecordSchema<Proc>& json_schema_of(std::type_identity<Proc>) {
  static const auto schema = json_record<Proc>("Proc", {
      required_field<&Proc::pid>("pid"),
      required_field<&Proc::user>("user"),
      required_field<&Proc::cpu_pct>("cpu_pct", kNullIsNan),
      required_field<&Proc::mem_pct>("mem_pct", kNullIsNan),
      required_field<&Proc::rss_mb>("rss_mb", kNullIsNan),
      required_field<&Proc::elapsed_secs>("elapsed_secs"),
      required_field<&Proc::stat>("stat"),
      required_field<&Proc::command>("command"),
  });
  return schema;
}

const JsonRecordSchema<Port>& json_schema_of(std::type_identity<Port>) {
  // An unknown process leaves its key out, so a reader can tell it from a process with an empty
  // name.
  static const auto schema = json_record<Port>("Port", {
      required_field<&Port::addr>("addr"),
      required_field<&Port::port>("port"),
      optional_field<&Port::process>("process", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<Container>& json_schema_of(std::type_identity<Container>) {
  static const auto schema = json_record<Container>("Container", {
      required_field<&Container::name>("name"),
      required_field<&Container::status>("status"),
      required_field<&Container::image>("image"),
  });
  return schema;
}

const JsonRecordSchema<Finding>& json_schema_of(std::type_identity<Finding>) {
  static const auto schema = json_record<Finding>("Finding", {
      required_field<&Finding::severity>("severity"),
      required_field<&Finding::message>("message"),
      optional_field<&Finding::suggestion>("suggestion", kOmitNone),
  });
  return schema;
}

namespace {

// One table for the report and for the diag result's status member, which lacks the report's host,
// collection time and duration.
JsonRecordSchema<HostStatus> status_schema(bool diag) {
  using S = HostStatus;
  // Picks one of two rows for the same member, so both tables keep the same members in the same
  // places. Both arguments are built on each call, but only the chosen one enters the table. For
  // `duration_ms`, `diag` false gives the required row, and a report without the key is refused;
  // `diag` true gives the defaulted row, and the member stays 0. A member that only the full
  // report carries should be added through this helper.
  auto must = [diag](JsonField<S> required, JsonField<S> lenient) { return diag ? lenient : required; };
  return json_record<S>("Status", {
      must(required_field<&S::host>("host"), defaulted_field<&S::host>("host")),
      required_field<&S::os>("os"),
      optional_field<&S::cpu>("cpu", kOmitNone),
      optional_field<&S::load>("load", {.write = WriteRule::OmitNone, .null_is_nan = true}),
      optional_field<&S::mem>("mem", kOmitNone),
      defaulted_field<&S::disks>("disks", kOmitEmpty),
      defaulted_field<&S::disk_io>("disk_io", kOmitEmpty),
      defaulted_field<&S::net>("net", kOmitEmpty),
      defaulted_field<&S::top_cpu>("top_cpu", kOmitEmpty),
      defaulted_field<&S::top_mem>("top_mem", kOmitEmpty),
      defaulted_field<&S::proc_states>("proc_states", kOmitEmpty),
      defaulted_field<&S::ports>("ports", kOmitEmpty),
      defaulted_field<&S::failed_units>("failed_units", kOmitEmpty),
      defaulted_field<&S::services_checked>("services_checked"),
      defaulted_field<&S::containers>("containers", kOmitEmpty),
      defaulted_field<&S::pressure>("pressure", kOmitEmpty),
      defaulted_field<&S::oom_events>("oom_events", kOmitEmpty),
      optional_field<&S::oom_window>("oom_window", kOmitNone),
      defaulted_field<&S::findings>("findings", kOmitEmpty),
      defaulted_field<&S::notes>("notes", kOmitEmpty),
      must(required_field<&S::collected_at>("collected_at"), defaulted_field<&S::collected_at>("collected_at")),
      must(required_field<&S::duration_ms>("duration_ms"), defaulted_field<&S::duration_ms>("duration_ms")),
  });
}

}  // namespace

const JsonRecordSchema<HostStatus>& json_schema_of(std::type_identity<HostStatus>) {
  // This is the strict table, the one found through the type; the lenient one is reached only by
  // the diag reader below.
  static const auto schema = status_schema(false);
  return schema;
}

// A default-made JsonValue is null, so an absent part keeps its place in the health check's answer
// instead of vanishing as it does in the report.
JsonValue cpu_to_value(const std::optional<Cpu>& cpu) { return cpu ? to_json_value(*cpu) : JsonValue(); }

JsonValue load_to_value(const std::optional<LoadAverages>& load) {
  // The averages are a plain array without a record table, so the codec of the optional is called
  // directly, with default field options.
  return json_detail::Codec<std::optional<LoadAverages>>::value(load, {});
}

JsonValue mem_to_value(const std::optional<Mem>& mem) { return mem ? to_json_value(*mem) : JsonValue(); }

Decoded<HostStatus> deserialize_diag_status_from_value(JsonValue value) {
  // A second static, apart from the one in `json_schema_of`, because both forms are in use in one
  // process. The table is passed to the reader by hand: reading by type would find the strict
  // table and refuse a status without `host`. In a status read here an empty `host` or
  // `collected_at`, or a `duration_ms` of 0, may therefore mean that the key was missing.
  static const auto schema = status_schema(true);
  JsonValueSource source(value);
  return read_json_record(source, schema);
}

Decoded<ProcStates> deserialize_count_map_value(JsonValue value) {
  return member_from_value<ProcStates>(std::move(value));
}

}  // namespace pelk

// OsInfo is declared in result_parts.h, but its codec is set up here with the report that contains
// it. These lines stand outside the namespace and so name their types in full.
PELK_RESULT_CODEC(pelk::OsInfo);
PELK_RESULT_CODEC(pelk::Cpu);
PELK_RESULT_CODEC(pelk::Mem);
PELK_RESULT_CODEC(pelk::Disk);
PELK_RESULT_CODEC(pelk::DiskIo);
PELK_RESULT_CODEC(pelk::Net);
PELK_RESULT_CODEC(pelk::Proc);
PELK_RESULT_CODEC(pelk::Port);
PELK_RESULT_CODEC(pelk::Container);
PELK_RESULT_CODEC(pelk::Finding);
PELK_RESULT_CODEC(pelk::HostStatus);

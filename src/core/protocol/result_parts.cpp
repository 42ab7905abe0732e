/*
 * Binds the JSON keys of three records to their struct members, one table per record. The schema
 * engine finds a table through the record's type tag and uses it both to write and to read. Each
 * table is built on the first call and shared by reference afterwards, so it must stay unchanged.
 */
#include "core/protocol/result_parts.h"

#include "core/json/schema.h"

namespace pelk {

// The two defaulted byte counts may be missing from the input, unlike `total_bytes`, which must be
// there.
const JsonRecordSchema<Truncated>& json_schema_of(std::type_identity<Truncated>) {
  using T = Truncated;
  // Static storage keeps the returned reference valid, and the language runs the initialiser once
  // even when threads race to the first call.
  static const auto schema = json_record<T>("Truncated", {
      required_field<&T::text>("text"),
      required_field<&T::truncated>("truncated"),
      required_field<&T::total_bytes>("total_bytes", kUsize),
      optional_field<&T::full_output_path>("full_output_path", kOmitNone),
      defaulted_field<&T::saved_bytes>("saved_bytes", kUsize),
      defaulted_field<&T::dropped_bytes>("dropped_bytes", kUsize),
      optional_field<&T::partial_output_path>("partial_output_path", kOmitNone),
      optional_field<&T::capture_error>("capture_error", kOmitNone),
  });
  return schema;
}

// Every member is optional, so an empty object reads as a valid record.
const JsonRecordSchema<Facts>& json_schema_of(std::type_identity<Facts>) {
  using F = Facts;
  static const auto schema = json_record<F>("Facts", {
      optional_field<&F::os>("os", kOmitNone),
      optional_field<&F::os_pretty>("os_pretty", kOmitNone),
      optional_field<&F::kernel>("kernel", kOmitNone),
      optional_field<&F::arch>("arch", kOmitNone),
      optional_field<&F::hostname>("hostname", kOmitNone),
      optional_field<&F::last_ok>("last_ok", kOmitNone),
      optional_field<&F::last_addr>("last_addr", kOmitNone),
      optional_field<&F::charmap>("charmap", kOmitNone),
      optional_field<&F::utf8_locale>("utf8_locale", kOmitNone),
  });
  return schema;
}

// Only `name` may be absent; an object lacking any other key is refused.
const JsonRecordSchema<OsInfo>& json_schema_of(std::type_identity<OsInfo>) {
  static const auto schema = json_record<OsInfo>("OsInfo", {
      required_field<&OsInfo::kind>("kind"),
      optional_field<&OsInfo::name>("name", kOmitNone),
      required_field<&OsInfo::kernel>("kernel"),
      required_field<&OsInfo::arch>("arch"),
      required_field<&OsInfo::hostname>("hostname"),
      required_field<&OsInfo::uptime_secs>("uptime_secs"),
  });
  return schema;
}

}  // namespace pelk

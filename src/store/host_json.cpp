/*
 * Describes how a Host maps to JSON in a single table that pairs each member with its key and, for
 * those that may be left out, the condition for omitting it. The codec at the end ties Host to the
 * shared result machinery.
 */
#include "store/host_json.h"

#include "core/protocol/result_codec_impl.h"
#include "core/protocol/result_parts.h"

namespace pelk {

// `identities_only` and `compression` are written whenever set, false included; `legacy_algos` only
// when true. `unsaved` never leaves memory.
const JsonRecordSchema<Host>& json_schema_of(std::type_identity<Host>) {
  using H = Host;
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe. The 25 entries follow the declaration order of Host and match kHostFieldCount, so
  // a new stored member needs a line here in the same position and a new count.
  static const auto schema = json_record<H>("Host", {
      required_field<&H::alias>("alias"),
      required_field<&H::host>("host"),
      required_field<&H::port>("port"),
      required_field<&H::user>("user"),
      optional_field<&H::key>("key", kOmitNone),
      optional_field<&H::key_name>("key_name", kOmitNone),
      optional_field<&H::jump>("jump", kOmitNone),
      optional_field<&H::group>("group", kOmitNone),
      defaulted_field<&H::tags>("tags", kOmitEmpty),
      optional_field<&H::note>("note", kOmitNone),
      optional_field<&H::encoding>("encoding", kOmitNone),
      optional_field<&H::facts>("facts", kOmitNone),
      optional_field<&H::proxy_command>("proxy_command", kOmitNone),
      defaulted_field<&H::identity_files>("identity_files", kOmitEmpty),
      optional_field<&H::certificate>("certificate", kOmitNone),
      optional_field<&H::identities_only>("identities_only", kOmitNone),
      optional_field<&H::host_key_alias>("host_key_alias", kOmitNone),
      optional_field<&H::host_key_policy>("host_key_policy", kOmitNone),
      defaulted_field<&H::known_hosts_files>("known_hosts_files", kOmitEmpty),
      defaulted_field<&H::legacy_algos>("legacy_algos", kOmitFalse),
      defaulted_field<&H::algorithms>("algorithms", kOmitEmpty),
      defaulted_field<&H::config_errors>("config_errors", kOmitEmpty),
      defaulted_field<&H::config_warnings>("config_warnings", kOmitEmpty),
      optional_field<&H::compression>("compression", kOmitNone),
      optional_field<&H::expires>("expires", kOmitNone),
  });
  // The static outlives the call, so callers may keep the reference.
  return schema;
}

}  // namespace pelk

// Placed outside the namespace, hence the qualified type name.
PELK_RESULT_CODEC(pelk::Host);

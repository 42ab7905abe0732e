/*
 * Describes Config to the JSON codec by pairing each member with its JSON name. The schema is
 * built once and shared by all callers, and the macro at the end sets up the result codec for the
 * type. The names are the same as the keys config.toml uses, so a setting is called the same in
 * both formats.
 */
#include "store/config_json.h"

#include "core/protocol/request_schemas.h"
#include "core/protocol/result_codec_impl.h"

namespace pelk {

// The parameter is an empty tag: its type alone selects this overload, so no Config object is
// needed to ask for the schema.
const JsonRecordSchema<Config>& json_schema_of(std::type_identity<Config>) {
  using C = Config;
  // Built on the first call; the language makes that initialization happen once even when threads
  // race to it. A setting added to Config needs a row here too, placed as in the struct, and the
  // row count asserted in config.cpp does not cover this list.
  static const auto schema = json_record<C>("Config", {
      required_field<&C::max_output_bytes>("max_output_bytes"),
      required_field<&C::output_file_max_bytes>("output_file_max_bytes"),
      required_field<&C::exec_concurrency>("exec_concurrency"),
      required_field<&C::exec_queue_limit>("exec_queue_limit"),
      required_field<&C::exec_per_host>("exec_per_host"),
      required_field<&C::exec_queue_timeout_secs>("exec_queue_timeout_secs"),
      required_field<&C::operation_limit>("operation_limit"),
      required_field<&C::exec_timeout_secs>("exec_timeout_secs"),
      required_field<&C::connect_timeout_secs>("connect_timeout_secs"),
      required_field<&C::keepalive_secs>("keepalive_secs"),
      required_field<&C::daemon_idle_exit_secs>("daemon_idle_exit_secs"),
      required_field<&C::session_idle_close_secs>("session_idle_close_secs"),
      required_field<&C::connection_idle_secs>("connection_idle_secs"),
      required_field<&C::session_cols>("session_cols"),
      required_field<&C::session_rows>("session_rows"),
      required_field<&C::host_key_policy>("host_key_policy"),
      required_field<&C::use_system_known_hosts>("use_system_known_hosts"),
      required_field<&C::use_agent>("use_agent"),
      required_field<&C::use_default_keys>("use_default_keys"),
      required_field<&C::compression>("compression"),
      required_field<&C::responders>("responders"),
      required_field<&C::outputs_retention_hours>("outputs_retention_hours"),
      required_field<&C::outputs_max_mb>("outputs_max_mb"),
      required_field<&C::busy_patterns>("busy_patterns"),
      required_field<&C::backup_keep>("backup_keep"),
      required_field<&C::backup_retention_days>("backup_retention_days"),
      required_field<&C::job_retention_days>("job_retention_days"),
      required_field<&C::event_log>("event_log"),
      required_field<&C::event_log_max_mb>("event_log_max_mb"),
      required_field<&C::event_log_keep>("event_log_keep"),
      required_field<&C::kob_multipart_threshold_mb>("kob_multipart_threshold_mb"),
      required_field<&C::kob_part_size_mb>("kob_part_size_mb"),
      required_field<&C::kob_concurrency>("kob_concurrency"),
      required_field<&C::kob_request_timeout_secs>("kob_request_timeout_secs"),
      required_field<&C::auto_update>("auto_update"),
      required_field<&C::update_channel>("update_channel"),
  });
  // Refers to the static above, so callers may keep the reference.
  return schema;
}

}  // namespace pelk

// Placed after the namespace closes, which is why the type is written with its full name.
PELK_RESULT_CODEC(pelk::Config);

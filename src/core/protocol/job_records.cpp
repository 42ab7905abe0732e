/*
 * Defines how a job's status and a slice of its log are laid out as JSON. Each schema is built
 * once on first use, and the codec lines at the end build on them.
 */
#include "core/protocol/job_records.h"

#include "core/protocol/result_codec_impl.h"

namespace pelk {

const JsonRecordSchema<JobStatus>& json_schema_of(std::type_identity<JobStatus>) {
  using J = JobStatus;
  // Omission depends on whether the optional holds a value, not on the value itself: an exit_code
  // of 0 is written, and one that was never set is left out.
  static const auto schema = json_record<J>("JobStatus", {
      required_field<&J::id>("id"),
      required_field<&J::host>("host"),
      optional_field<&J::name>("name", kOmitNone),
      required_field<&J::command>("command"),
      required_field<&J::state>("state"),
      optional_field<&J::exit_code>("exit_code", kOmitNone),
      required_field<&J::started_at>("started_at"),
      required_field<&J::log_bytes>("log_bytes"),
      required_field<&J::log_path>("log_path"),
      optional_field<&J::pid>("pid", kOmitNone),
      optional_field<&J::tail>("tail", kOmitNone),
      optional_field<&J::hint>("hint", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<JobLogs>& json_schema_of(std::type_identity<JobLogs>) {
  using L = JobLogs;
  // A false `more` is left out, while next_offset and log_bytes are written regardless: 100 of 250
  // bytes carries more as true, 250 of 250 carries no `more` member.
  static const auto schema = json_record<L>("JobLogs", {
      required_field<&L::id>("id"),
      required_field<&L::state>("state"),
      optional_field<&L::exit_code>("exit_code", kOmitNone),
      required_field<&L::output>("output"),
      required_field<&L::next_offset>("next_offset"),
      required_field<&L::log_bytes>("log_bytes"),
      defaulted_field<&L::more>("more", kOmitFalse),
  });
  return schema;
}

}  // namespace pelk

PELK_RESULT_CODEC(pelk::JobStatus);
PELK_RESULT_CODEC(pelk::JobLogs);

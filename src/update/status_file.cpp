#include "update/status_file.h"

#include "core/json/schema.h"
#include "update/durable_file.h"

namespace pelk {

using update::UpdateStatus;

const JsonRecordSchema<UpdateStatus>& json_schema_of(std::type_identity<UpdateStatus>) {
  using S = UpdateStatus;
  static const auto schema = json_record<S>("UpdateStatus", {
      required_field<&S::phase>("phase"),
      optional_field<&S::target>("target", kOmitNone),
      optional_field<&S::target_stamp>("target_stamp", kOmitNone),
      defaulted_field<&S::bytes_done>("bytes_done"),
      defaulted_field<&S::bytes_total>("bytes_total"),
      optional_field<&S::message>("message", kOmitNone),
      optional_field<&S::hint>("hint", kOmitNone),
      optional_field<&S::checked_at>("checked_at", kOmitNone),
      defaulted_field<&S::by>("by"),
      defaulted_field<&S::pid>("pid"),
      required_field<&S::updated_at>("updated_at"),
  });
  return schema;
}

}  // namespace pelk

namespace pelk::update {

std::string update_status_json(const UpdateStatus& status) {
  std::string out;
  write_json_record_pretty(out, json_schema_of(std::type_identity<UpdateStatus>{}), status);
  return out;
}

std::string update_status_compact(const UpdateStatus& status) { return to_json_text(status); }

std::optional<UpdateStatus> read_update_status(const std::filesystem::path& path) {
  auto text = read_update_file(path);
  if (!text) return std::nullopt;
  auto status = from_json_text<UpdateStatus>(*text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace pelk::update

/*
 * Holds the JSON schemas for host test results, pool rows and managed keys, and turns a filesystem
 * path into a JSON string. The schemas are function-local statics, built on first use and then
 * shared by reference. The codec lines at the end cover these records and also Facts, which
 * HostTestResult nests.
 */
#include "core/protocol/host_records.h"

#include "core/protocol/result_codec_impl.h"
#include "core/protocol/result_parts.h"
#include "core/text/utf8.h"
#include "platform/path_text.h"

namespace pelk {

const JsonRecordSchema<HostTestResult>& json_schema_of(std::type_identity<HostTestResult>) {
  using H = HostTestResult;
  static const auto schema = json_record<H>("HostTestResult", {
      required_field<&H::host>("host"),
      required_field<&H::ok>("ok"),
      required_field<&H::auth>("auth"),
      required_field<&H::connect_ms>("connect_ms"),
      required_field<&H::facts>("facts"),
      optional_field<&H::host_key>("host_key", kOmitNone),
      optional_field<&H::banner>("banner", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<PoolConnectionRow>& json_schema_of(std::type_identity<PoolConnectionRow>) {
  using P = PoolConnectionRow;
  static const auto schema = [] {
    // The field is adjusted in a local before it joins the list, which is why this schema is built
    // inside a lambda that runs once.
    auto conns = defaulted_field<&P::conns>("conns");
    // Leaves the count out at 1, the member's initial value, so a row with 3 connections writes it
    // and a plain one does not; the two values must change together.
    conns.omitted = [](const JsonField<P>&, const P& row) { return row.conns == 1; };
    return json_record<P>("PoolConnectionRow", {
        required_field<&P::alias>("alias"),
        required_field<&P::auth>("auth"),
        required_field<&P::age_secs>("age_secs"),
        required_field<&P::idle_secs>("idle_secs"),
        conns,
    });
  }();
  return schema;
}

const JsonRecordSchema<KeyInfo>& json_schema_of(std::type_identity<KeyInfo>) {
  using K = KeyInfo;
  static const auto schema = json_record<K>("KeyInfo", {
      required_field<&K::name>("name"),
      required_field<&K::algorithm>("algorithm"),
      required_field<&K::fingerprint>("fingerprint"),
      required_field<&K::public_key>("public_key"),
      required_field<&K::path>("path"),
  });
  return schema;
}

Result<JsonValue> utf8_bytes_to_value(const std::filesystem::path& path) {
  const std::string bytes = path_utf8(path);
  // Checked before the JSON value is made, so a path whose bytes are not UTF-8 becomes an error
  // instead of malformed JSON text.
  if (!utf8::is_valid(bytes)) return fail(ErrorCode::Internal, "path contains invalid UTF-8 characters");
  return JsonValue(bytes);
}

}  // namespace pelk

PELK_RESULT_CODEC(pelk::HostTestResult);
PELK_RESULT_CODEC(pelk::PoolConnectionRow);
PELK_RESULT_CODEC(pelk::KeyInfo);
PELK_RESULT_CODEC(pelk::Facts);

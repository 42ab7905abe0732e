/*
 * Reads and writes operation records, and derives two of their values: the state word from the
 * hosts' results and the fingerprint from the request. Results arrive as JSON values, are decoded
 * by exec_results_from_values, and can then be summed up by operation_state_for_results. The
 * fingerprint path is separate and depends on the request's JSON text alone.
 */
#include "core/protocol/operation_record.h"

#include <array>

#include <sodium.h>

#include "core/protocol/error_json.h"
#include "core/protocol/request_json.h"
#include "core/protocol/result_codec_impl.h"

namespace pelk {

const JsonRecordSchema<Progress>& json_schema_of(std::type_identity<Progress>) {
  using P = Progress;
  // Both paths are nullable, not optional, so a host that has not been sent its command still
  // writes the two members, as null.
  static const auto schema = json_record<P>("Progress", {
      required_field<&P::state>("state"),
      nullable_field<&P::stdout_path>("stdout_path"),
      nullable_field<&P::stderr_path>("stderr_path"),
  });
  return schema;
}

// `result` and `error` are written as null while absent; only `persistence_error` is ever left out.
const JsonRecordSchema<OperationRecord>& json_schema_of(std::type_identity<OperationRecord>) {
  using R = OperationRecord;
  static const auto schema = json_record<R>("Record", {
      required_field<&R::id>("id"),
      required_field<&R::state>("state"),
      required_field<&R::created_at>("created_at"),
      required_field<&R::hosts>("hosts"),
      nullable_field<&R::result>("result"),
      nullable_field<&R::error>("error"),
      optional_field<&R::persistence_error>("persistence_error", kOmitNone),
      required_field<&R::fingerprint>("fingerprint"),
  });
  return schema;
}

Decoded<OperationRecord> operation_record_from_json_text(std::string_view text) {
  return from_json_text<OperationRecord>(text);
}

Decoded<ProgressMap> deserialize_progress_value(JsonValue value) {
  return member_from_value<ProgressMap>(std::move(value));
}

Result<std::vector<ExecResult>> exec_results_from_values(std::vector<JsonValue> values) {
  std::vector<ExecResult> out;
  out.reserve(values.size());
  for (auto& v : values) {
    auto r = from_json_value<ExecResult>(std::move(v));
    // One bad value ends the whole conversion; results already decoded are discarded with `out`,
    // so a caller never sees a partial list.
    if (!r) return fail(ErrorCode::Internal, r.error().message);
    out.push_back(std::move(*r));
  }
  return out;
}

std::string_view operation_state_for_results(const std::vector<ExecResult>& results) {
  bool cancelled = false;
  for (const auto& r : results) {
    // Returns at once because unknown outranks the rest: with one cancelled host followed by one
    // unknown, the answer is unknown, whatever the order.
    if (r.execution_state == kExecUnknown) return kOperationUnknown;
    cancelled = cancelled || r.cancelled;
  }
  return cancelled ? kOperationCancelled : kOperationCompleted;
}

std::string operation_fingerprint(const ExecParams& params) {
  // The hash covers this exact text, so a change to how the params are written, even to member
  // order, changes the fingerprint of an otherwise equal request.
  const std::string text = exec_params_json_text(params);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Two digits for each of the 32 digest bytes plus one place for the terminating NUL that
  // sodium_bin2hex writes, 65 in all; the pop_back below drops the NUL and leaves 64.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

}  // namespace pelk

PELK_RESULT_CODEC(pelk::Progress);
PELK_RESULT_CODEC(pelk::OperationRecord);

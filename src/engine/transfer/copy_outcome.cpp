/*
 * Settles how a finished copy is reported: settle_cancelled may replace the result's error in
 * place, so it has to run before copy_event, which reads that error and gets the cancelled flag
 * through the facts.
 */
#include "engine/transfer/copy_outcome.h"

#include "core/json/value.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/file_transfer.h"

namespace pelk::transfer {

bool settle_cancelled(Result<CopyResult>& result, const std::shared_ptr<OperationShared>& control) {
  // A copy that succeeded stays a success even when the cancel was raised meanwhile.
  const bool cancelled = !result && is_cancelled(control);
  // An error that already has the cancelled code is kept, with its own message.
  if (cancelled && result.error().code != copy_cancelled_error(0).code) result = fail(copy_cancelled_error(0));
  return cancelled;
}

JsonValue copy_event(const req::Copy& request, const Result<CopyResult>& result, const CopyRunFacts& facts) {
  JsonValue event = JsonValue::object();
  JsonValue src_hosts = JsonValue::array();
  for (const auto& src : request.srcs) src_hosts.push_back(src.host ? JsonValue(*src.host) : JsonValue(nullptr));
  event["src_hosts"] = std::move(src_hosts);
  event["dst_host"] = request.dst.host ? JsonValue(*request.dst.host) : JsonValue(nullptr);
  event["sudo"] = facts.sudo;
  event["ms"] = facts.ms;
  event["open_ms"] = facts.open_ms;
  event["hash_ms"] = facts.hash_ms;
  event["ok"] = result.has_value();
  if (!result) {
    event["error_code"] = std::string(error_code_name(result.error().code));
    event["error"] = result.error().message;
    // As the exec event marks a cancelled run.
    if (facts.cancelled) event["cancelled"] = true;
  } else {
    event["files"] = result->files;
    event["dirs"] = result->dirs;
    event["bytes"] = result->bytes;
    event["unchanged"] = result->unchanged;
    event["resumed"] = result->resumed;
    event["deleted"] = result->deleted;
    // Time spent opening the sides is left out of the rate, and the floor of 1 ms avoids dividing
    // by zero: 5000 bytes with ms 1200 and open_ms 200 give 5000 * 1000 / 1000 = 5000.
    const std::uint64_t d = facts.ms > facts.open_ms ? facts.ms - facts.open_ms : 1;
    event["bytes_per_sec"] = result->bytes * 1000 / d;
  }
  return event;
}

}  // namespace pelk::transfer

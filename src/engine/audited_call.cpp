#include "engine/audited_call.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/protocol/error_json.h"
#include "core/runtime.h"
#include "engine/audit_fields.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/request_mask.h"

namespace pelk {
namespace {

std::optional<std::int64_t> integer_member(const JsonValue& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("exit_code");
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> result_exit_code(const JsonValue& result) {
  if (result.is_object()) return integer_member(result);
  if (result.is_array() && result.size() == 1) return integer_member(result[0]);
  return std::nullopt;
}

JsonValue request_event_fields(const AuditRecord& record, bool quiet, std::optional<ErrorCode> error_code) {
  JsonValue fields = JsonValue::object();
  auto line = audit_record_line(record);
  auto parsed = line ? parse_json_value(*line) : Decoded<JsonValue>(decode_fail(DecodeError{}));
  if (parsed && parsed->is_object() && !parsed->empty()) {
    // The record without its time stamp, the last member moved into the stamp's place.
    auto& members = *parsed;
    std::vector<std::string> keys;
    for (auto it = members.begin(); it != members.end(); ++it) keys.push_back(it.key());
    if (keys.size() > 1 && keys.front() == "ts") {
      fields[keys.back()] = members[keys.back()];
      for (std::size_t i = 1; i + 1 < keys.size(); ++i) fields[keys[i]] = members[keys[i]];
    }
  }
  fields["quiet"] = quiet;
  if (error_code) fields["error_code"] = error_code_to_json_string(*error_code);
  return fields;
}

asio::awaitable<Result<JsonValue>> audited_call(std::shared_ptr<Engine> engine, Request request, ClientInfo client) {
  const auto start = std::chrono::steady_clock::now();
  const MethodRow& row = method_table()[request.method_index()];
  AuditRecord record = new_audit_record(row.action);
  record.client_pid = client.pid;
  record.client_cwd = std::move(client.cwd);
  record.reported_pid = client.reported_pid;
  // Taken now: the handler may consume the parameters. Sessions refine session_run (their own
  // secrets masked) and session_send (their own echo of the input) here once they exist.
  AuditFields fields = audit_fields(request);

  RequestScope scope;
  scope.cancel = std::move(client.cancel);
  scope.hosts = fields.host;
  Result<JsonValue> outcome = co_await dispatch_request(engine, request, scope);

  auto elapsed = std::chrono::steady_clock::now() - start;
  record.duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  std::optional<ErrorCode> error_code;
  if (!outcome) {
    // An error may quote the host (its stderr, a file): masked like the output before the client
    // sees it, with the hosts' stored passwords too.
    auto hosts = mask_request_hosts(*engine, scope);
    co_await std::move(hosts);
    Error& error = outcome.error();
    scope.mask->apply_in_place(error.message);
    if (error.hint) scope.mask->apply_in_place(*error.hint);
    record.ok = false;
    record.error = fmt::format("{}: {}", error_code_display_name(error.code), error.message);
    error_code = error.code;
  } else {
    record.exit_code = result_exit_code(*outcome);
  }
  const bool quiet = row.quiet;
  // The client has its answer before the trace is written: the trace waits on the audit lock and
  // the disk, which the client need not wait for. The request still counts as running (and a stop
  // waits for it) until the trace is written.
  if (client.answer_now) client.answer_now(outcome);
  co_await run_blocking([&] {
    // A command may hold a stored password typed literally: the trail masks it as the output
    // does. The hosts' stored passwords are read here, after the answer, unless already in.
    if (fields.command) add_request_host_secrets(*engine->ctx, *scope.mask, scope.hosts);
    fill_audit_fields(record, std::move(fields), *scope.mask);
    log_event("request", request_event_fields(record, quiet, error_code));
    if (!quiet) append_audit_record(engine->ctx->home.root, record);
  });
  co_return outcome;
}

}  // namespace pelk

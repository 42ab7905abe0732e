// The audited call: runs one request through the dispatch and leaves its trace, a `request`
// event for every request and an audit.jsonl line for every one that is not quiet, both written
// after the dispatch has finished. The outcome passes unchanged, to the client's `answer_now`
// before the trace is written when it has one, else as the call's value. A request that a forced
// stop cuts off (the engine's `cut_off`) is cancelled and, once it has wound down or the engine's
// `cut_off_wait` is up, ends as daemon_stopped_error(): its client is told so and its trace says so.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/log/audit_log.h"
#include "core/protocol/request.h"

namespace pelk {

struct Engine;
struct ClientInfo;

// How a request that a forced stop cut off ends.
Error daemon_stopped_error();

asio::awaitable<Result<JsonValue>> audited_call(std::shared_ptr<Engine> engine, Request request, ClientInfo client);

// The audit record's exit code for a successful result: the integer `exit_code` member of an
// object, or of the one object of a one-element array; none otherwise.
std::optional<std::int64_t> result_exit_code(const JsonValue& result);

// The `request` event's fields: the record's members without `ts` (its place taken by the last
// member), then `quiet`, then `error_code` for a failed request.
JsonValue request_event_fields(const AuditRecord& record, bool quiet, std::optional<ErrorCode> error_code);

}  // namespace pelk

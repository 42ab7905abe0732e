// The request dispatch: one table row per method, in the order of the method list
// (core/protocol/request.h, which the build holds the rows to), naming the method's audit action,
// whether it is kept out of audit.jsonl, whether only the daemon can answer it, and the handler that
// answers it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "core/protocol/request_audit.h"
#include "core/text/secret_mask.h"

namespace pelk {

struct Engine;
struct OperationShared;

// What one request gathers while it runs. Its mask holds every secret value its texts may show
// (engine/request_mask.h): the values it used, the secrets it names and its hosts' stored
// passwords; its output, its error and its audit record and event are masked with it. Shared, so
// the tasks of a fan-out add to it; wiped when the last holder goes.
struct RequestScope {
  std::shared_ptr<SecretMask> mask = std::make_shared<SecretMask>();
  // The hosts the request names (its audit record's host), whose stored passwords join the mask
  // when a text needs it (mask_request_hosts).
  std::optional<std::string> hosts;
  // Raised when the client that waits for this request goes away (ClientInfo::cancel); none when
  // nothing can cancel it.
  std::shared_ptr<OperationShared> cancel;
  // The handler's own account of what the request typed (`command` and `command_marks`), in place
  // of the params' in its audit record and event: a session send's input as the session judged it
  // just before typing it (a password withheld, the session's secrets masked), which only the
  // handler can know.
  std::optional<AuditFields> audit_input;

  RequestScope() = default;
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
};

// A handler receives its method's params record and may consume it; its outcome is the `result` or
// the `error` of the answer.
template <class Params>
using Handler = asio::awaitable<Result<JsonValue>> (*)(const std::shared_ptr<Engine>& engine, Params& params,
                                                       RequestScope& scope);

// What a row calls: the adaptor that takes the row's record out of the request for its handler.
using MethodHandler = asio::awaitable<Result<JsonValue>> (*)(const std::shared_ptr<Engine>& engine, Request& request,
                                                             RequestScope& scope);

// Where a method can be answered: operations, sessions and forwards live in the daemon, so a
// --no-daemon client refuses those instead of answering them in a process that forgets them.
enum class MethodHome { Anywhere, DaemonOnly };

struct MethodRow {
  std::string_view name;    // the method, as on the wire
  std::string_view action;  // its name in the audit trail
  bool quiet;               // no audit.jsonl line (the request event is still written)
  MethodHome home;
  MethodHandler handler;
};

const std::array<MethodRow, kRequestMethodCount>& method_table();

asio::awaitable<Result<JsonValue>> dispatch_request(const std::shared_ptr<Engine>& engine, Request& request,
                                                    RequestScope& scope);

}  // namespace pelk

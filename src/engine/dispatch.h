// The request dispatch: one table row per method, in method-index order, naming the method's
// audit action, whether it is kept out of audit.jsonl, and the handler that answers it.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"

namespace pelk {

struct Engine;
struct OperationShared;

// What one request gathers while it runs: the secret values it used, which its audit record masks.
// They are wiped when the request ends.
struct RequestScope {
  std::vector<std::string> secret_values;
  // Raised when the client that waits for this request goes away (ClientInfo::cancel); none when
  // nothing can cancel it.
  std::shared_ptr<OperationShared> cancel;

  RequestScope() = default;
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope();
};

// A handler may take the parameters out of the request; its outcome is the `result` or the `error`
// of the answer.
using MethodHandler = asio::awaitable<Result<JsonValue>> (*)(const std::shared_ptr<Engine>& engine, Request& request,
                                                             RequestScope& scope);

struct MethodRow {
  std::string_view name;    // the method, as on the wire
  std::string_view action;  // its name in the audit trail
  bool quiet;               // no audit.jsonl line (the request event is still written)
  MethodHandler handler;
};

const std::array<MethodRow, kRequestMethodCount>& method_table();

asio::awaitable<Result<JsonValue>> dispatch_request(const std::shared_ptr<Engine>& engine, Request& request,
                                                    RequestScope& scope);

}  // namespace pelk

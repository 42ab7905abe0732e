// The dispatch's handlers of the health and log methods: `status` over a host selector, `perf`,
// `diag` (status, a five-second sample and the recent errors at once on one connection) and `logs`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/dispatch.h"

namespace pelk {

struct Engine;

// What the hint of a logs answer is made from.
struct LogsHintInput {
  std::optional<std::string> note;            // the --since/--priority note of a plain log file
  std::optional<std::string> run_hint;        // the hint the run gave
  std::string_view output;                    // the standard output that came back
  std::optional<std::string> default_window;  // "24h" when --grep came without --since or --file
  std::optional<std::string> window;          // --since, else the default window
  std::optional<std::string> unit;
  std::string host;                           // as written in the request
};
// The note, else the run's hint, else the default-window notice when lines came back, else why
// nothing came back.
std::optional<std::string> logs_hint(const LogsHintInput& input);

asio::awaitable<Result<JsonValue>> handle_status(const std::shared_ptr<Engine>& engine, req::Status& params,
                                                 RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_perf(const std::shared_ptr<Engine>& engine, req::Perf& params,
                                               RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_diag(const std::shared_ptr<Engine>& engine, req::Diag& params,
                                               RequestScope& scope);
asio::awaitable<Result<JsonValue>> handle_logs(const std::shared_ptr<Engine>& engine, req::Logs& params,
                                               RequestScope& scope);

}  // namespace pelk

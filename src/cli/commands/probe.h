// `pelk status`, `perf`, `diag` and `logs`: one request each about a host's health or its logs,
// and the printing of the answer as text or JSON.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/probe_args.h"
#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// The requests, worked out before anything is sent: perf's --duration and --interval in
// milliseconds (the parser's error when one does not read), logs refusing --unit with --file.
Request status_request(const Status& args);
Result<Request> perf_request(const Perf& args);
Request diag_request(const Diag& args);
Result<Request> logs_request(const Logs& args);

// The text of a status answer: one report, or one block per host of a list (for a host that
// failed, "=== HOST (error) ===" with its message and hint).
Result<std::string> status_answer_text(JsonValue answer);

// The exit code of a status answer, the same with --json: 0 for one report; for a list, the codes
// of the failed hosts' errors summed up as exec does (their common code, else 1).
int status_answer_exit_code(const JsonValue& answer);

Result<int> run_status_arm(Status& args, CommandContext& ctx);
Result<int> run_perf_arm(Perf& args, CommandContext& ctx);
Result<int> run_diag_arm(Diag& args, CommandContext& ctx);
Result<int> run_logs_arm(Logs& args, CommandContext& ctx);

}  // namespace pelk::cli

/*
 * Turns an operation record into one request and prints the answer, using the two functions in the
 * record's row of kOperationRows. run_operation_arm builds the request first, so a timeout that
 * does not parse ends the command before a client is set up. run_operation then awaits the answer,
 * and the row's printer gives both the output and the exit code.
 */
#include "cli/commands/operation.h"

#include "cli/async_arm.h"
#include "cli/commands/shared_args.h"
#include "cli/render/operation_text.h"
#include "cli/render/output.h"
#include "core/json/value.h"

namespace pelk::cli {
namespace {

// A read slice and the list print the value as received under --json, else their text.
void print_value_or_text(bool json, const JsonValue& value, const std::string& text) {
  if (json) print_json_value(value);
  else print_text(text);
}

}  // namespace

Result<Request> operation_status_request(const OperationCmd::Status& status) {
  return Request{req::OperationStatus{status.id}};
}

Result<Request> operation_list_request(const OperationCmd::List&) { return Request{req::OperationList{}}; }

Result<Request> operation_wait_request(const OperationCmd::Wait& wait) {
  // The timeout is still the text the user typed; "30s" becomes 30000 here.
  auto ms = parse_duration_ms(wait.timeout);
  if (!ms) return std::unexpected(std::move(ms.error()));
  return Request{req::OperationWait{wait.id, *ms}};
}

Result<Request> operation_cancel_request(const OperationCmd::Cancel& cancel) {
  return Request{req::OperationCancel{cancel.id}};
}

Result<Request> operation_read_request(const OperationCmd::Read& read) {
  return Request{req::OperationRead{read.id, read.host, read.stream, read.offset, read.limit}};
}

Result<int> print_operation_status(const OperationCmd::Status&, bool json, const JsonValue& answer) {
  return print_operation_record(json, answer, false);
}

Result<int> print_operation_list(const OperationCmd::List&, bool json, const JsonValue& answer) {
  print_value_or_text(json, answer, operation_list_text(answer));
  return 0;
}

Result<int> print_operation_wait(const OperationCmd::Wait&, bool json, const JsonValue& answer) {
  // The true sets a wait apart from status and cancel, which pass false: an operation still
  // running then gets the wait's own exit code.
  return print_operation_record(json, answer, true);
}

Result<int> print_operation_cancel(const OperationCmd::Cancel&, bool json, const JsonValue& answer) {
  return print_operation_record(json, answer, false);
}

Result<int> print_operation_read(const OperationCmd::Read&, bool json, const JsonValue& answer) {
  print_value_or_text(json, answer, operation_read_text(answer));
  return 0;
}

Result<Request> operation_request(const OperationCmd& cmd) { return row_of(kOperationRows, cmd).arm.request(cmd); }

// The coroutine keeps references to cmd, request and client, so the caller must hold all three
// until it finishes. run_operation_arm does so with locals that outlive run_async_arm.
asio::awaitable<Result<int>> run_operation(const OperationCmd& cmd, const Request& request, ClientContext& client,
                                           bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Looking the row up by the same cmd keeps the printer paired with the request that was sent.
  co_return row_of(kOperationRows, cmd).arm.print(cmd, json, *answer);
}

Result<int> run_operation_arm(OperationCmd& cmd, CommandContext& ctx) {
  auto request = operation_request(cmd);
  if (!request) return std::unexpected(std::move(request.error()));
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(run_operation(cmd, *request, client, ctx.json));
}

}  // namespace pelk::cli

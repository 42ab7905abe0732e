#include "cli/commands/operation.h"

#include "cli/async_arm.h"
#include "cli/commands/shared_args.h"
#include "cli/render/operation_text.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/overloaded.h"

namespace pelk::cli {
namespace {

// A read slice and the list print the value as received under --json, else their text.
void print_value_or_text(bool json, const JsonValue& value, const std::string& text) {
  if (json) print_json_value(value);
  else print_text(text);
}

}  // namespace

Result<Request> operation_request(const OperationCmd& cmd) {
  using Cmd = OperationCmd;
  return std::visit(
      Overloaded{
          [](const Cmd::Status& s) -> Result<Request> { return Request{req::OperationStatus{s.id}}; },
          [](const Cmd::List&) -> Result<Request> { return Request{req::OperationList{}}; },
          [](const Cmd::Wait& w) -> Result<Request> {
            auto ms = parse_duration_ms(w.timeout);
            if (!ms) return std::unexpected(std::move(ms.error()));
            return Request{req::OperationWait{w.id, *ms}};
          },
          [](const Cmd::Cancel& c) -> Result<Request> { return Request{req::OperationCancel{c.id}}; },
          [](const Cmd::Read& r) -> Result<Request> {
            return Request{req::OperationRead{r.id, r.host, r.stream, r.offset, r.limit}};
          },
      },
      cmd.value);
}

asio::awaitable<Result<int>> run_operation(const OperationCmd& cmd, const Request& request, ClientContext& client,
                                           bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (std::holds_alternative<OperationCmd::Read>(cmd.value)) {
    print_value_or_text(json, *answer, operation_read_text(*answer));
    co_return 0;
  }
  if (std::holds_alternative<OperationCmd::List>(cmd.value)) {
    print_value_or_text(json, *answer, operation_list_text(*answer));
    co_return 0;
  }
  co_return print_operation_record(json, *answer, std::holds_alternative<OperationCmd::Wait>(cmd.value));
}

Result<int> run_operation_arm(OperationCmd& cmd, CommandContext& ctx) {
  auto request = operation_request(cmd);
  if (!request) return std::unexpected(std::move(request.error()));
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(run_operation(cmd, *request, client, ctx.json));
}

}  // namespace pelk::cli

/*
 * Asks about a host's health or logs and prints the answer. Each arm turns its arguments into a
 * request, and ask_and_print sends it, waits, and calls the arm's lambda, which prints and gives
 * the exit code. Bad durations and clashing log sources are refused before anything is sent. A
 * status answer may be an array with one element per host, where a failed host becomes a block of
 * text and counts in the exit code without hiding the others.
 */
#include "cli/commands/probe.h"

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/commands/shared_args.h"
#include "cli/render/exec_text.h"
#include "cli/render/health_printers.h"
#include "cli/render/json_members.h"
#include "cli/render/output.h"
#include "cli/render/status_text.h"
#include "cli/render/value_printers.h"
#include "core/json/value.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/perf_records.h"
#include "core/protocol/result_codec.h"
#include "core/protocol/status_records.h"
#include "core/text/terminal_text.h"

namespace pelk::cli {
namespace {

// Sends the request (starting the daemon when none answers) and hands the answer to `print`.
template <class Print>
Result<int> ask_and_print(const Request& request, CommandContext& ctx, Print print) {
  // The client lives here while the arm runs: run_async_arm waits for it.
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  // request and print are parameters taken by value, so the coroutine's frame owns them; captures
  // would live in the lambda object instead. Only client is a reference.
  auto run = [](Request request, ClientContext& client, Print print) -> asio::awaitable<Result<int>> {
    auto answer = co_await client_connect_or_start(client, request);
    // print runs only for an answer; a failed request skips it and goes back as the error.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return print(std::move(*answer));
  };
  return run_async_arm(run(request, client, std::move(print)));
}

}  // namespace

Request status_request(const Status& args) {
  return Request{req::Status{.host = args.host, .only = args.only, .top = args.top, .sudo = args.sudo}};
}

Result<Request> perf_request(const Perf& args) {
  // The defaults "20s" and "2s" become 20000 and 2000. The duration is parsed first, so when both
  // are bad its error is the one reported.
  auto duration = parse_duration_ms(args.duration);
  if (!duration) return std::unexpected(std::move(duration.error()));
  auto interval = parse_duration_ms(args.interval);
  if (!interval) return std::unexpected(std::move(interval.error()));
  return Request{req::Perf{.host = args.host, .duration_ms = *duration, .interval_ms = *interval, .series = args.series}};
}

Request diag_request(const Diag& args) { return Request{req::Diag{.host = args.host, .sudo = args.sudo}}; }

Result<Request> logs_request(const Logs& args) {
  // Giving neither is accepted: the request then goes out with both unset.
  if (args.unit && args.file) return fail(ErrorCode::Usage, "use either --unit or --file");
  return Request{req::Logs{.host = args.host,
                           .unit = args.unit,
                           .file = args.file,
                           .since = args.since,
                           .grep = args.grep,
                           .priority = args.priority,
                           .tail = args.tail,
                           .sudo = args.sudo}};
}

// Takes the answer by value because decoding moves its parts out; a caller that needs it
// afterwards must read it first.
Result<std::string> status_answer_text(JsonValue answer) {
  if (!answer.is_array()) {
    auto status = decode_result<HostStatus>(std::move(answer));
    if (!status) return std::unexpected(std::move(status.error()));
    return render_status_probe(*status);
  }
  std::string text;
  for (JsonValue& element : answer) {
    // The object test comes first, so json_member is asked only about objects. An element with an
    // "error" member is a failed host and is never decoded as a HostStatus.
    if (element.is_object() && json_member(element, "error")) {
      const JsonValue& error = *json_member(element, "error");
      text += fmt::format("=== {} (error) ===\n{}\n", json_text_member(element, "host").value_or("?"),
                          escape_controls(json_text_member(error, "message").value_or("?")));
      if (auto hint = json_text_member(error, "hint")) text += fmt::format("hint: {}\n", escape_controls(*hint));
      text += '\n';
      continue;
    }
    auto status = decode_result<HostStatus>(std::move(element));
    // One element that does not decode fails the whole text, including the blocks built so far.
    // Nothing has been printed yet, so no partial report appears.
    if (!status) return std::unexpected(std::move(status.error()));
    text += render_status_probe(*status) + "\n";
  }
  return text;
}

// Hosts that answered add 0 and failed hosts add their error's exit code. For a failed pair with
// codes 5 and 5 the result is 5; with 5 and 6 it is 1.
int status_answer_exit_code(const JsonValue& answer) {
  if (!answer.is_array()) return 0;
  std::vector<int> codes;
  for (const JsonValue& element : answer) {
    const JsonValue* error = element.is_object() ? json_member(element, "error") : nullptr;
    if (!error) {
      codes.push_back(0);
      continue;
    }
    // A code this client does not know still failed.
    auto code = error_code_from_name(json_text_member(*error, "code").value_or(""));
    codes.push_back(code ? error_exit_code(*code) : error_exit_code(ErrorCode::Internal));
  }
  return combined_exit_code(codes);
}

Result<int> run_status_arm(Status& args, CommandContext& ctx) {
  return ask_and_print(status_request(args), ctx, [json = ctx.json](JsonValue answer) -> Result<int> {
    // Must come before status_answer_text, which is given the answer by move and leaves nothing to
    // rely on here.
    const int code = status_answer_exit_code(answer);
    if (json) {
      print_json_or_text(true, answer);
      return code;
    }
    auto text = status_answer_text(std::move(answer));
    if (!text) return std::unexpected(std::move(text.error()));
    print_text(*text);
    return code;
  });
}

Result<int> run_perf_arm(Perf& args, CommandContext& ctx) {
  auto request = perf_request(args);
  if (!request) return std::unexpected(std::move(request.error()));
  return ask_and_print(*request, ctx, [json = ctx.json](JsonValue answer) -> Result<int> {
    // Decoded under --json too, so an answer that is not a PerfResult is an error in both forms.
    auto perf = decode_result<PerfResult>(std::move(answer));
    if (!perf) return std::unexpected(std::move(perf.error()));
    print_perf(json, *perf);
    return 0;
  });
}

Result<int> run_diag_arm(Diag& args, CommandContext& ctx) {
  return ask_and_print(diag_request(args), ctx, [json = ctx.json](JsonValue answer) -> Result<int> {
    print_health_report(json, answer);
    // Findings in the report do not change the exit code: a diag that got its answer gives 0.
    return 0;
  });
}

Result<int> run_logs_arm(Logs& args, CommandContext& ctx) {
  auto request = logs_request(args);
  if (!request) return std::unexpected(std::move(request.error()));
  return ask_and_print(*request, ctx, [json = ctx.json](JsonValue answer) -> Result<int> {
    auto result = decode_result<ExecResult>(std::move(answer));
    if (!result) return std::unexpected(std::move(result.error()));
    // A logs answer has the shape of an exec result, so it is printed as a list of one, and the
    // exit code comes from that printer.
    return print_exec_results(json, std::vector<ExecResult>{std::move(*result)});
  });
}

}  // namespace pelk::cli

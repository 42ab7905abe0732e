/*
 * Turns exec arguments into a plan, sends the plan's first request to the daemon and prints the
 * answer. Planning reads the input and converts durations and environment pairs before anything is
 * sent, and it reaches files, standard input and new ids only through ExecSources. A plain call
 * sends one request and prints a result list. An operation sends a start request under an id and,
 * when a yield time was given, a second request that waits on the same id.
 */
#include "cli/commands/exec.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/async_arm.h"
#include "cli/commands/shared_args.h"
#include "cli/render/exec_text.h"
#include "cli/render/operation_text.h"
#include "core/json/value.h"
#include "core/protocol/exec_result.h"
#include "core/text/messages.h"
#include "core/text/random_id.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace pelk::cli {
namespace {

// Shared by the check before reading and the checks after it, so the message is the same whichever
// one refuses the input.
Error input_too_large(std::size_t max_bytes) {
  return Error{ErrorCode::Usage,
               fmt::format("the input for the command is larger than {} bytes, the most exec takes", max_bytes),
               std::string("copy big data to the host with `pelk cp FILE HOST:PATH` (or `pelk file write`) and let "
                           "the command read it from there")};
}

// An empty optional means no input was asked for; an empty file gives an optional that holds an
// empty string. When both a file and standard input are named, the file is used.
Result<std::optional<std::string>> remote_input(const ExecArgs& args, const ExecSources& sources) {
  if (args.stdin_file) {
    // The function may be unset, and calling an empty std::function throws. When no size comes
    // back, the read below decides.
    if (sources.file_size) {
      if (auto size = sources.file_size(*args.stdin_file); size && *size > sources.max_input) {
        return std::unexpected(input_too_large(sources.max_input));
      }
    }
    auto bytes = sources.read_file(*args.stdin_file, sources.max_input);
    if (!bytes) {
      return fail(ErrorCode::NotFound, fmt::format("{}: {}", path_utf8(*args.stdin_file), bytes.error().message));
    }
    // Still needed after the size check: the size may be unknown, or the file may have grown
    // since. With a limit of 10, an input of 10 bytes passes, and a longer one arrives as 11 bytes
    // and is refused.
    if (bytes->size() > sources.max_input) return std::unexpected(input_too_large(sources.max_input));
    return std::optional<std::string>(std::move(*bytes));
  }
  if (args.from_stdin) {
    auto bytes = sources.read_stdin(sources.max_input);
    if (!bytes) return fail(ErrorCode::Io, bytes.error().message);
    if (bytes->size() > sources.max_input) return std::unexpected(input_too_large(sources.max_input));
    return std::optional<std::string>(std::move(*bytes));
  }
  return std::optional<std::string>();
}

// An exec_start that failed may still have started the operation; the hint says how to find out
// before sending it again.
Error start_failure(Error error, const std::string& id) {
  return error_with_hint(
      std::move(error),
      fmt::format("query `pelk operation status {}` before retrying; reuse --id {} with identical arguments to avoid "
                  "replay",
                  id, id));
}

}  // namespace

ExecSources process_exec_sources() {
  return ExecSources{
      .read_file = [](const std::filesystem::path& path, std::size_t max_bytes) {
        // The extra byte is what lets remote_input tell an input of exactly the limit from a
        // longer one.
        return read_stream_start(path, max_bytes + 1);
      },
      .read_stdin = [](std::size_t max_bytes) { return read_standard_input_start(max_bytes + 1); },
      .file_size = [](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
        std::error_code ec;
        // Pipes and devices have no useful size, so they count as unknown. The error_code
        // overloads keep a missing or unreadable path from throwing; the later read reports it.
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        auto size = std::filesystem::file_size(path, ec);
        if (ec) return std::nullopt;
        return size;
      },
      .new_id = [] { return random_id(16); },
  };
}

Result<ExecPlan> plan_exec(const ExecArgs& args, const ExecSources& sources) {
  // Checked before the input is read, so a wrong combination does not use up standard input.
  if (args.id && !args.no_wait && !args.yield_time) return fail(ErrorCode::Usage, "--id requires --no-wait or --yield");
  auto input = remote_input(args, sources);
  if (!input) return std::unexpected(std::move(input.error()));

  ExecPlan plan;
  ExecParams& p = plan.params;
  p.host = args.host;
  // Words are joined without quoting, so the remote shell splits them again: the two words `ls`
  // and `my dir` become `ls my dir`, which it sees as three.
  p.command = fmt::format("{}", fmt::join(args.command, " "));
  if (args.timeout) {
    auto ms = parse_duration_ms(*args.timeout);
    if (!ms) return std::unexpected(std::move(ms.error()));
    p.timeout_ms = *ms;
  }
  auto env = parse_env_pairs(args.env, "--env");
  if (!env) return std::unexpected(std::move(env.error()));
  auto env_secrets = parse_env_pairs(args.env_secret, "--env-secret");
  if (!env_secrets) return std::unexpected(std::move(env_secrets.error()));
  p.sudo = args.sudo;
  p.cwd = args.cwd;
  p.env = std::move(*env);
  p.env_secrets = std::move(*env_secrets);
  p.stdin_b64 = map_result_value(*input);
  p.max_output = args.max_output;
  p.pty = args.pty;
  p.encoding = args.encoding;
  p.parallel = args.parallel;

  // A yield time makes the call an operation even without --no-wait.
  plan.operation = args.no_wait || args.yield_time;
  if (!plan.operation) return plan;
  if (args.yield_time) {
    auto ms = parse_duration_ms(*args.yield_time);
    if (!ms) return std::unexpected(std::move(ms.error()));
    plan.yield_ms = *ms;
  }
  // An id given by the user is kept unchanged, so a repeated call can name the same operation;
  // otherwise a new one is made.
  plan.id = args.id ? *args.id : sources.new_id();
  return plan;
}

// The id is copied and the parameters are moved. Call this once per plan: afterwards `params` is
// moved from, while `id` and `yield_ms` are still used by run_exec.
Request exec_request(ExecPlan& plan) {
  if (plan.operation) return Request{req::ExecStart{plan.id, std::move(plan.params)}};
  return Request{std::move(plan.params)};
}

asio::awaitable<Result<int>> run_exec(ExecPlan& plan, ClientContext& client, bool json) {
  const Request request = exec_request(plan);
  auto answer = co_await client_connect_or_start(client, request);
  if (!plan.operation) {
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto results = decode_result_list<ExecResult>(std::move(*answer));
    if (!results) co_return std::unexpected(std::move(results.error()));
    co_return print_exec_results(json, *results);
  }
  // Only an operation gets the hint about querying its status, since a plain exec has no id to
  // query.
  if (!answer) co_return std::unexpected(start_failure(std::move(answer.error()), plan.id));
  // Without a yield time, the answer to the start request is the one printed.
  if (!plan.yield_ms) co_return print_operation_record(json, *answer, false);
  const Request wait{req::OperationWait{plan.id, *plan.yield_ms}};
  auto waited = co_await client_connect_or_start(client, wait);
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  co_return print_operation_record(json, *waited, true);
}

Result<int> run_exec_arm(ExecArgs& args, CommandContext& ctx) {
  auto plan = plan_exec(args, process_exec_sources());
  if (!plan) return std::unexpected(std::move(plan.error()));
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  // The coroutine holds references to the plan and the client, so both must stay alive until
  // run_async_arm has returned the exit code.
  return run_async_arm(run_exec(*plan, client, ctx.json));
}

}  // namespace pelk::cli

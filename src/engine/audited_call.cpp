#include "engine/audited_call.h"

#include <chrono>
#include <limits>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/protocol/error_json.h"
#include "core/runtime.h"
#include "core/time.h"
#include "engine/audit_fields.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/exec/operation_shared.h"
#include "engine/request_mask.h"

namespace pelk {
namespace {

// One dispatch on a task of its own, so a forced stop can give up on it: the request, its scope and
// its outcome live here for as long as either side needs them.
struct DispatchRun {
  Request request;
  RequestScope scope;
  async::Notifier done;
  std::mutex mutex;
  std::optional<Result<JsonValue>> outcome;  // under mutex
};

asio::awaitable<void> run_dispatch(std::shared_ptr<Engine> engine, std::shared_ptr<DispatchRun> run) {
  Result<JsonValue> outcome = std::unexpected(Error{});
  try {
    outcome = co_await dispatch_request(engine, run->request, run->scope);
  } catch (const std::exception& e) {
    // Nothing waits on this task but the call: an escaped exception must still end it.
    outcome = fail(ErrorCode::Internal, e.what());
  }
  {
    std::lock_guard lock(run->mutex);
    run->outcome = std::move(outcome);
  }
  run->done.notify_all();
}

struct Dispatched {
  Result<JsonValue> outcome;
  // The finished run, whose scope holds the secret values the request used (its record is masked
  // with them; the scope wipes them); none for a request cut off.
  std::shared_ptr<DispatchRun> run;
};

// The dispatch's outcome, unless a forced stop cuts the request off first: then its cancel flag
// is raised, and whether or not it winds down within the engine's cut_off_wait it ends as stopped.
asio::awaitable<Dispatched> dispatch_unless_cut_off(std::shared_ptr<Engine> engine, Request request,
                                                    std::shared_ptr<OperationShared> cancel,
                                                    std::optional<std::string> hosts) {
  auto run = std::make_shared<DispatchRun>();
  run->request = std::move(request);
  run->scope.hosts = std::move(hosts);
  if (!cancel) cancel = std::make_shared<OperationShared>();
  run->scope.cancel = cancel;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_dispatch(engine, run), asio::detached);

  std::optional<async::Clock::time_point> give_up_at;
  for (;;) {
    const std::uint64_t seen = run->done.generation();
    {
      std::lock_guard lock(run->mutex);
      if (run->outcome) break;
    }
    if (!give_up_at && engine->cut_off.get()) {
      cancel->cancel.set(true);
      give_up_at = async::Clock::now() + engine->cut_off_wait;
    }
    if (give_up_at) {
      if (async::Clock::now() >= *give_up_at) break;
      co_await run->done.wait(seen, *give_up_at);
      continue;
    }
    using namespace asio::experimental::awaitable_operators;
    auto finished = run->done.wait(seen);
    auto cut = engine->cut_off.wait_until([](bool raised) { return raised; });
    auto either = std::move(finished) || std::move(cut);
    co_await std::move(either);
  }
  if (give_up_at) co_return Dispatched{.outcome = fail(daemon_stopped_error()), .run = nullptr};
  // Finished: the task is done with the run, which is this call's alone now.
  Result<JsonValue> outcome = std::move(*run->outcome);
  co_return Dispatched{.outcome = std::move(outcome), .run = std::move(run)};
}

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

Error daemon_stopped_error() {
  return error_with_hint(
      error_new(ErrorCode::Daemon, "the daemon was stopped while this request ran; the request was cancelled"),
      "it may have run in part; run it again (a new daemon starts on demand)");
}

std::optional<std::int64_t> result_exit_code(const JsonValue& result) {
  if (result.is_object()) return integer_member(result);
  if (result.is_array() && result.size() == 1) return integer_member(result[0]);
  return std::nullopt;
}

JsonValue request_event_fields(const AuditRecord& record, bool quiet, std::optional<ErrorCode> error_code) {
  JsonValue fields = JsonValue::object();
  // The record without its time stamp (the event has its own), the last member in the stamp's
  // place: the order readers of the event log have always seen. A record always holds ts, action
  // and ok.
  const JsonValue members = audit_record_value(record);
  const auto last = std::prev(members.end());
  fields[last.key()] = *last;
  for (auto it = std::next(members.begin()); it != last; ++it) fields[it.key()] = *it;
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
  // Taken now: the handler may consume the parameters. A session refines them through the scope:
  // session_run's command is masked with the session's secrets, session_send's input is replaced by
  // the session's own echo of it.
  AuditFields fields = audit_fields(request);

  Result<JsonValue> outcome = std::unexpected(Error{});
  // The shutdown's own scope, or, for a request a forced stop cut off, one that masks with the
  // hosts' stored passwords alone (the cut-off run may still hold its own).
  RequestScope own_scope;
  own_scope.hosts = fields.host;
  RequestScope* scope = &own_scope;
  std::shared_ptr<DispatchRun> finished;
  if (std::holds_alternative<req::Shutdown>(request.body)) {
    // A stop is never cut off by a stop.
    own_scope.cancel = std::move(client.cancel);
    outcome = co_await dispatch_request(engine, request, own_scope);
  } else {
    auto dispatching = dispatch_unless_cut_off(engine, std::move(request), std::move(client.cancel), fields.host);
    Dispatched dispatched = co_await std::move(dispatching);
    outcome = std::move(dispatched.outcome);
    finished = std::move(dispatched.run);
    if (finished) scope = &finished->scope;
  }
  if (scope->audit_input) {
    fields.command = std::move(scope->audit_input->command);
    fields.command_marks = std::move(scope->audit_input->command_marks);
  }

  record.duration_ms = ms_since(start);
  std::optional<ErrorCode> error_code;
  if (!outcome) {
    // An error may quote the host (its stderr, a file): masked like the output before the client
    // sees it, with the hosts' stored passwords too.
    auto hosts = mask_request_hosts(*engine, *scope);
    co_await std::move(hosts);
    Error& error = outcome.error();
    scope->mask->apply_in_place(error.message);
    if (error.hint) scope->mask->apply_in_place(*error.hint);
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
    if (fields.command) add_request_host_secrets(*engine->ctx, *scope->mask, scope->hosts);
    fill_audit_fields(record, std::move(fields), *scope->mask);
    log_event("request", request_event_fields(record, quiet, error_code));
    if (!quiet) append_audit_record(engine->ctx->home.root, record);
  });
  co_return outcome;
}

}  // namespace pelk

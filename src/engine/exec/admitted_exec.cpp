#include "engine/exec/admitted_exec.h"

#include <limits>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "engine/credentials.h"
#include "engine/exec/host_error.h"
#include "engine/exec/remote_command.h"
#include "engine/exec/result_builder.h"
#include "engine/request_mask.h"
#include "store/host_operations.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kNotSent = "cancelled before the command was sent";
constexpr std::uint64_t kZeroOutputLimit = 1048576;  // a max_output of 0 asks for the largest preview

std::uint64_t command_timeout_ms(const ExecParams& params, const Config& config) {
  if (params.timeout_ms) return *params.timeout_ms;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return config.exec_timeout_secs > kMax / 1000 ? kMax : config.exec_timeout_secs * 1000;
}

// The secrets of one run, wiped on every way out.
struct RunSecrets {
  ExecRequest request;
  std::vector<std::string> mask;
  ~RunSecrets() {
    if (request.sudo.password) wipe_secret(*request.sudo.password);
    wipe_secret(request.stdin_bytes);
    wipe_secrets(mask);
  }
};

asio::awaitable<Result<ExecPermits>> admit(ExecLimits& limits, std::string key,
                                           const std::shared_ptr<OperationShared>& operation) {
  if (!operation) {
    auto admission = limits.admit(std::move(key));
    co_return co_await std::move(admission);
  }
  // The loser of the race is abandoned: an admission gives back what it took.
  auto admission = limits.admit(std::move(key));
  auto cancel = wait_cancel_signal(operation);
  auto either = std::move(admission) || std::move(cancel);
  auto first = co_await std::move(either);
  if (first.index() == 1) co_return fail(ErrorCode::Usage, std::string(kNotSent));
  co_return std::move(std::get<0>(first));
}

asio::awaitable<Result<ExecOutcome>> attempt(PooledConnectionPtr connection, ExecRequest request,
                                             ExecTimings timings, async::Deadline call_deadline) {
  auto run = exec_on_channel(channel_source(std::move(connection), call_deadline), std::move(request), timings);
  co_return co_await std::move(run);
}

// The end of a limit the request set itself: it bounds the whole call, so opening the channel waits
// only for what is left of it. Beyond a century counts as none (the clock could not hold it).
async::Deadline call_deadline_of(const ExecParams& params, Clock::time_point start) {
  constexpr std::uint64_t kCenturyMs = 100ull * 365 * 24 * 3600 * 1000;
  if (!params.timeout_ms || *params.timeout_ms > kCenturyMs) return std::nullopt;
  return start + std::chrono::milliseconds(*params.timeout_ms);
}

JsonValue exec_event_fields(const Host& host, const ExecParams& params, std::uint64_t ms, const ExecMetrics& m,
                            const ExecLimits& limits, const Result<ExecResult>& result, const SecretMask& mask) {
  auto or_null = [](const std::optional<std::uint64_t>& v) { return v ? JsonValue(*v) : JsonValue(nullptr); };
  JsonValue f = JsonValue::object();
  f["host"] = host.alias;
  f["sudo"] = params.sudo;
  f["pty"] = params.pty;
  f["ms"] = ms;
  f["queue_ms"] = or_null(m.queue_ms);
  f["connect_ms"] = or_null(m.connect_ms);
  f["reconnected"] = m.reconnected;
  f["exec_slots_free"] = limits.free_exec_slots();
  f["admission_free"] = limits.free_admission_slots();
  f["ok"] = result.has_value();
  if (!result) {
    f["error_code"] = std::string(error_code_name(result.error().code));
    f["error"] = mask.apply(result.error().message);
    return f;
  }
  const ExecResult& r = *result;
  f["run_ms"] = r.duration_ms;
  f["exit_code"] = r.exit_code ? JsonValue(*r.exit_code) : JsonValue(nullptr);
  f["signal"] = r.signal ? JsonValue(*r.signal) : JsonValue(nullptr);
  f["state"] = r.execution_state;
  f["timed_out"] = r.timed_out;
  f["cancelled"] = r.cancelled;
  f["killed"] = r.killed;
  f["stdout_bytes"] = r.stdout_.total_bytes;
  f["stderr_bytes"] = r.stderr_.total_bytes;
  f["truncated"] = r.stdout_.truncated || r.stderr_.truncated;
  const auto& capture_error = r.stdout_.capture_error ? r.stdout_.capture_error : r.stderr_.capture_error;
  f["capture_error"] = capture_error ? JsonValue(*capture_error) : JsonValue(nullptr);
  if (r.error) {
    f["error_code"] = std::string(error_code_name(r.error->code));
    f["error"] = mask.apply(r.error->message);
  }
  return f;
}

}  // namespace

asio::awaitable<Result<ExecResult>> exec_with_limits(ExecEngine engine, Host host, ExecParams params,
                                                     std::string stdin_bytes,
                                                     std::vector<std::string> secret_values,
                                                     std::shared_ptr<OperationShared> operation,
                                                     ExecMetrics& metrics, std::shared_ptr<SecretMask> mask) {
  const RequestContext& ctx = *engine.ctx;
  if (!mask) mask = std::make_shared<SecretMask>();
  const std::uint64_t timeout_ms = command_timeout_ms(params, ctx.config);
  std::uint64_t max_output = params.max_output ? *params.max_output : ctx.config.max_output_bytes;
  if (max_output == 0) max_output = kZeroOutputLimit;
  const auto start = Clock::now();
  const async::Deadline call_deadline = call_deadline_of(params, start);

  auto admission = admit(*engine.limits, admission_key(host), operation);
  auto permits = co_await std::move(admission);
  if (!permits) co_return fail(permits.error());
  metrics.queue_ms = ms_since(start);

  if (auto ok = check_host_config_errors(host); !ok) co_return fail(ok.error());
  // Secret reads open the store's files: on the blocking pool.
  auto resolve_sudo =
      run_blocking([&ctx, &host, sudo = params.sudo] { return resolve_sudo_password(ctx.secrets, host, sudo); });
  auto sudo = co_await std::move(resolve_sudo);
  if (!sudo) co_return fail(sudo.error());
  RunSecrets run;
  run.request.sudo = SudoSetting{sudo->sudo, std::move(sudo->password)};
  if (sudo->password) wipe_secret(*sudo->password);

  RemoteCommandSpec spec{.command = params.command, .cwd = params.cwd, .env = params.env,
                         .env_secrets = params.env_secrets, .secret_values = std::move(secret_values),
                         .sudo = run.request.sudo};
  auto plan = build_remote_command(spec);
  if (spec.sudo.password) wipe_secret(*spec.sudo.password);
  wipe_secrets(spec.secret_values);
  if (!plan) {
    wipe_secret(stdin_bytes);
    co_return fail(plan.error());
  }
  // The command's own input goes last, after the lines the wrapper reads first; moved, not copied,
  // since it can be a hundred megabytes.
  if (plan->stdin_bytes.empty()) {
    plan->stdin_bytes = std::move(stdin_bytes);
  } else {
    plan->stdin_bytes += stdin_bytes;
    wipe_secret(stdin_bytes);
  }
  run.mask = plan->secrets;
  wipe_secrets(plan->secrets);
  // The request's whole mask, the host's stored passwords in it, sudo or not: a file the command
  // prints may hold them. A fan-out read them with its hosts; a lone run reads them here.
  if (!host_secrets_in(*mask, host)) {
    auto read_stored = run_blocking([&ctx, &host, &mask] { add_host_secrets(*mask, ctx.secrets, host); });
    co_await std::move(read_stored);
  }
  auto stored = mask->values();
  run.mask.insert(run.mask.end(), stored.begin(), stored.end());
  wipe_secrets(stored);
  std::optional<std::string> encoding = params.encoding ? params.encoding : host.encoding;

  run.request.script = std::move(plan->script);
  run.request.stdin_bytes = std::move(plan->stdin_bytes);
  run.request.timeout_ms = timeout_ms;
  run.request.pty = params.pty;
  run.request.capture = ExecCapture{
      .options = {.outputs_dir = ctx.home.outputs_dir(), .label = host.alias, .encoding = encoding,
                  .secrets = run.mask, .max_output = max_output, .file_quota = ctx.config.output_file_max_bytes,
                  .folder_quota = ctx.config.outputs_max_mb * 1048576},
      .operation = operation};

  const auto connect_start = Clock::now();
  auto acquire = engine.pool->acquire(host.alias);
  auto connection = co_await std::move(acquire);
  if (!connection) co_return fail(prefix_error_with_host(host.alias, connection.error()));
  metrics.connect_ms = ms_since(connect_start);

  auto first = attempt(*connection, run.request, engine.timings, call_deadline);
  auto outcome = co_await std::move(first);
  // Only a failure before the command went out is CONNECT, so it is tried once more on a fresh
  // connection. Dropping the pooled entries closes nothing that other requests still hold.
  if (!outcome && outcome.error().code == ErrorCode::Connect) {
    metrics.reconnected = true;
    auto drop = engine.pool->disconnect(host.alias);
    co_await std::move(drop);
    connection->reset();
    auto reacquire = engine.pool->acquire(host.alias);
    connection = co_await std::move(reacquire);
    if (!connection) co_return fail(prefix_error_with_host(host.alias, connection.error()));
    auto second = attempt(*connection, run.request, engine.timings, call_deadline);
    outcome = co_await std::move(second);
  }
  if (!outcome) co_return fail(prefix_error_with_host(host.alias, outcome.error()));

  ExecResult result = build_exec_result({.host = host.alias, .secrets = run.mask, .encoding = encoding,
                                         .max_output = max_output, .data_dir = ctx.home.root,
                                         .timeout_ms = timeout_ms},
                                        std::move(*outcome));
  result.host_key = host_key_notice(**connection);
  if (operation) store_text_by_host(*operation, host.alias, result.execution_state);
  co_return result;
}

asio::awaitable<Result<ExecResult>> log_exec_event(ExecEngine engine, Host host, ExecParams params,
                                                   std::string stdin_bytes, std::vector<std::string> secret_values,
                                                   std::shared_ptr<OperationShared> operation,
                                                   std::shared_ptr<SecretMask> mask) {
  const auto start = Clock::now();
  ExecMetrics metrics;
  if (!mask) mask = std::make_shared<SecretMask>();
  auto run = exec_with_limits(engine, host, params, std::move(stdin_bytes), std::move(secret_values),
                              std::move(operation), metrics, mask);
  auto result = co_await std::move(run);
  log_event("exec", exec_event_fields(host, params, ms_since(start), metrics, *engine.limits, result, *mask));
  co_return result;
}

}  // namespace pelk

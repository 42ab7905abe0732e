/*
 * Answers the status, perf, diag and logs requests: finds the host or hosts, obtains connections,
 * runs the probes and shapes the outcome as JSON. Sudo passwords used by status and diag probes
 * are added to the request scope's mask, and the copies held here are wiped once the probes are
 * done. Status probes several hosts at once and gathers their passwords in a holder behind a
 * mutex, while diag runs three probes side by side on one connection. Logs go through the ordinary
 * exec path instead, so its limits and masking apply to them.
 */
#include "engine/probe/probe_requests.h"

#include <algorithm>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/async/fan_out.h"
#include "core/json/server_texts.h"
#include "core/json/value.h"
#include "core/protocol/error_json.h"
#include "core/protocol/exec_result.h"
#include "core/protocol/perf_records.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "core/text/messages.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "engine/credentials.h"
#include "engine/engine.h"
#include "engine/exec/admitted_exec.h"
#include "engine/exec/exec_requests.h"
#include "engine/exec/remote_command.h"
#include "engine/named_host.h"
#include "engine/probe/error_lines.h"
#include "engine/probe/findings.h"
#include "engine/probe/log_command.h"
#include "engine/probe/perf/perf_sampling.h"
#include "engine/probe/probe_runner.h"
#include "engine/probe/probe_text.h"
#include "store/host_selector.h"
#include "store/host_store.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

using namespace asio::experimental::awaitable_operators;

// Upper bound on the hosts of one status request that are probed at the same time.
constexpr std::size_t kStatusParallel = 8;
constexpr std::uint64_t kDiagTop = 5;
// With the one-second interval this plans 5 samples. The result is published under the key
// "perf_5s", so a different duration needs a different key.
constexpr std::chrono::seconds kDiagSampleDuration{5};
constexpr std::chrono::seconds kDiagSampleInterval{1};
constexpr std::chrono::seconds kRecentErrorsLimit{30};
constexpr std::uint64_t kLogsTimeoutMs = 60000;

// The sudo of a probe on `host`: none unless asked and the user is not "root"; then the stored
// sudo password (the caller hands a copy to the request's scope, which masks it in the audit).
asio::awaitable<Result<ProbeSudo>> probe_sudo(const std::shared_ptr<Engine>& engine, const Host& host, bool sudo) {
  // The lookup may block, so it is handed to run_blocking. The lambda holds its own copies of the
  // host and the flag and does not depend on the references passed in.
  auto lookup = run_blocking([ctx = engine->ctx, host, sudo] { return resolve_sudo_password(ctx->secrets, host, sudo); });
  auto decision = co_await std::move(lookup);
  if (!decision) co_return fail(decision.error());
  co_return ProbeSudo{.sudo = decision->sudo, .password = std::move(decision->password)};
}

// The sudo passwords a status request's probes used, gathered for the request's scope.
struct ProbeSecrets {
  // Guards values, because the probes of several hosts may add to it concurrently.
  std::mutex mutex;
  std::vector<std::string> values;
};

// One host of a status request: its connection, its sudo and the probe.
asio::awaitable<Result<HostStatus>> status_of_host(std::shared_ptr<Engine> engine, Host host, std::uint64_t top,
                                                   bool sudo, std::shared_ptr<ProbeSecrets> secrets) {
  // Connection first, sudo second: an unreachable host fails before its password is looked up.
  auto acquire = engine->pool->acquire(host.alias);
  auto connection = co_await std::move(acquire);
  if (!connection) co_return fail(connection.error());
  auto decided = probe_sudo(engine, host, sudo);
  auto probe_sudo_context = co_await std::move(decided);
  if (!probe_sudo_context) co_return fail(probe_sudo_context.error());
  // Recorded before the probe starts, so the password reaches the mask even if the probe fails.
  if (probe_sudo_context->password) {
    std::lock_guard lock(secrets->mutex);
    secrets->values.push_back(*probe_sudo_context->password);
  }
  auto probe = probe_status_script(channel_source(*connection), host.alias, top, &*probe_sudo_context);
  auto status = co_await std::move(probe);
  // Must wait until the probe has finished, since the probe works through a pointer to this
  // context.
  if (probe_sudo_context->password) wipe_secret(*probe_sudo_context->password);
  co_return status;
}

// A failed host's element names the host, as its report would: an error alone in a list of several
// does not say whose it is.
JsonValue status_element(const std::string& alias, Result<HostStatus> outcome, const std::vector<std::string>& only) {
  // An error becomes an ordinary element here, so one failed host does not hide the results of the
  // others.
  if (!outcome) {
    JsonValue element = JsonValue::object();
    element["host"] = alias;
    element["error"] = error_to_value(outcome.error());
    return element;
  }
  return result_to_value(apply_status_only_filter(std::move(*outcome), only));
}

JsonValue texts_value(const std::vector<std::string>& texts) {
  JsonValue out = JsonValue::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// The parts of a status that a diagnosis shows, in their order.
JsonValue diag_status_value(const HostStatus& s) {
  JsonValue out = JsonValue::object();
  out["os"] = result_to_value(s.os);
  out["cpu"] = cpu_to_value(s.cpu);
  out["load"] = load_to_value(s.load);
  out["mem"] = mem_to_value(s.mem);
  out["disks"] = result_list_to_value(s.disks);
  out["top_cpu"] = result_list_to_value(s.top_cpu);
  out["top_mem"] = result_list_to_value(s.top_mem);
  out["failed_units"] = texts_value(s.failed_units);
  return out;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a newline still counts: "a\nb" and "a\nb\n" are both 2 lines.
  return text.ends_with('\n') ? lines : lines + 1;
}

}  // namespace

std::optional<std::string> logs_hint(const LogsHintInput& in) {
  // The order is the priority: the note about filters first, then the hint of the run itself, and
  // only then advice drawn from the output.
  if (in.note) return in.note;
  if (in.run_hint) return in.run_hint;
  const std::size_t lines = count_lines(in.output);
  // When there are lines, only a window the user did not ask for is worth a notice; a requested
  // one needs none.
  if (lines > 0) return in.default_window ? log_window_notice(in.default_window, lines) : std::nullopt;
  const std::string suffix = log_window_suffix(in.window).value_or("");
  // Without a unit there is no name to check, so the text only states that nothing matched and
  // within which window.
  if (!in.unit) return fmt::format("no matching lines{}", suffix);
  // The unit goes into the suggested command as one quoted word, so the advice runs as shown.
  return fmt::format("no entries{} for unit '{}'; check the name with `pelk exec {} -- systemctl list-units --all {}`",
                     suffix, *in.unit, in.host, shell_quote("*" + *in.unit + "*"));
}

asio::awaitable<Result<JsonValue>> handle_status(const std::shared_ptr<Engine>& engine, req::Status& params,
                                                 RequestScope& scope) {
  // Opening the host store and resolving the selector run as blocking work, on copies of the home
  // and the selector.
  auto resolve = run_blocking(
      [home = engine->ctx->home, selector = params.host] { return resolve_host_selector(open_host_store(home), selector); });
  auto hosts = co_await std::move(resolve);
  if (!hosts) co_return fail(hosts.error());

  const std::size_t count = hosts->size();
  auto secrets = std::make_shared<ProbeSecrets>();
  // The lambda refers to locals of this coroutine, which stay alive because the fan-out is awaited
  // before they go out of scope. Its position argument selects the host, and outcomes are matched
  // to hosts by the same index below.
  auto probe_hosts = async::bounded_fan_out<Result<HostStatus>>(count, kStatusParallel, [&](std::size_t position) {
    return status_of_host(engine, (*hosts)[position], params.top, params.sudo, secrets);
  });
  std::vector<Result<HostStatus>> outcomes = co_await std::move(probe_hosts);
  // The mask must receive the passwords before the next line wipes them.
  scope.mask->add(secrets->values);
  wipe_secrets(secrets->values);

  // One host gives a bare object, and its failure fails the whole request. Any other count gives
  // an array, where a failure is just one element.
  if (count == 1) {
    Result<HostStatus>& outcome = outcomes[0];
    if (!outcome) co_return fail(std::move(outcome.error()));
    JsonValue one = result_to_value(apply_status_only_filter(std::move(*outcome), params.only));
    clean_server_texts(one);
    co_return one;
  }
  JsonValue out = JsonValue::array();
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(status_element((*hosts)[i].alias, std::move(outcomes[i]), params.only));
  }
  clean_server_texts(out);
  co_return out;
}

asio::awaitable<Result<JsonValue>> handle_perf(const std::shared_ptr<Engine>& engine, req::Perf& params,
                                               RequestScope&) {
  auto connect = connect_named_host(engine, params.host);
  auto connected = co_await std::move(connect);
  if (!connected) co_return fail(connected.error());
  // These are references into connected, which therefore has to live as long as they are used.
  auto& [host, connection] = *connected;
  auto sample = run_perf_sampling(channel_source(connection), host.alias,
                                  std::chrono::milliseconds(params.duration_ms),
                                  std::chrono::milliseconds(params.interval_ms), params.series);
  auto result = co_await std::move(sample);
  if (!result) co_return fail(result.error());
  JsonValue out = result_to_value(*result);
  // The texts come from the remote host, so they are cleaned once the whole value is built and
  // just before it is returned.
  clean_server_texts(out);
  co_return out;
}

asio::awaitable<Result<JsonValue>> handle_diag(const std::shared_ptr<Engine>& engine, req::Diag& params,
                                               RequestScope& scope) {
  auto connect = connect_named_host(engine, params.host);
  auto connected = co_await std::move(connect);
  if (!connected) co_return fail(connected.error());
  auto& [host, connection] = *connected;
  auto decided = probe_sudo(engine, host, params.sudo);
  auto sudo = co_await std::move(decided);
  if (!sudo) co_return fail(sudo.error());
  // Added before any probe starts, so the password is already in the mask while the probes run.
  if (sudo->password) scope.mask->add(*sudo->password);

  const ChannelSource source = channel_source(connection);
  auto status_run = probe_status_script(source, host.alias, kDiagTop, &*sudo);
  auto perf_run = run_perf_sampling(source, host.alias, kDiagSampleDuration, kDiagSampleInterval, false);
  auto errors_run = run_probe_script(kRecentErrorsLimit, source, kRecentErrorsScript, &*sudo);
  // The && operator runs the three together and waits for all of them. A probe reports failure
  // through its Result and not by throwing, so one failed Result does not cancel the other two.
  auto all = std::move(status_run) && std::move(perf_run) && std::move(errors_run);
  auto [status, perf, errors] = co_await std::move(all);
  // Only now, because the status and error probes both hold a pointer to this sudo context.
  if (sudo->password) wipe_secret(*sudo->password);
  // Only the status is indispensable. If sampling fails, "perf_5s" gets an empty value; if the
  // error script fails, the list of recent errors is empty.
  if (!status) co_return fail(std::move(status.error()));

  std::vector<Finding> findings = status->findings;
  if (perf) {
    for (const Finding& f : perf->findings) {
      // The status and the sampling may report the same thing. Findings count as equal when their
      // message text is identical, and the one from the status is kept.
      bool seen = std::any_of(findings.begin(), findings.end(), [&](const Finding& g) { return g.message == f.message; });
      if (!seen) findings.push_back(f);
    }
  }
  // Needed again, as the sampling findings were appended behind a list of their own order.
  sort_findings_by_severity(findings);
  // Findings of Info severity do not make a host unhealthy, and an empty list counts as healthy.
  const bool healthy =
      std::all_of(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == Severity::Info; });
  std::vector<std::string> recent;
  if (errors) recent = collapse_error_lines(utf8::to_valid_lossy(errors->stdout_bytes));

  JsonValue out = JsonValue::object();
  out["host"] = host.alias;
  out["healthy"] = healthy;
  out["findings"] = result_list_to_value(findings);
  out["recent_errors"] = texts_value(recent);
  out["perf_5s"] = perf ? stat_map_to_value(perf->summary) : JsonValue();
  out["status"] = diag_status_value(*status);
  clean_server_texts(out);
  co_return out;
}

asio::awaitable<Result<JsonValue>> handle_logs(const std::shared_ptr<Engine>& engine, req::Logs& params,
                                               RequestScope& scope) {
  auto connect = connect_named_host(engine, params.host);
  auto connected = co_await std::move(connect);
  if (!connected) co_return fail(connected.error());
  auto& [host, connection] = *connected;
  auto uname = probe_uname(channel_source(connection));
  auto kind = co_await std::move(uname);
  if (!kind) co_return fail(kind.error());

  // These filters are refused together with a file instead of being ignored, so nobody takes
  // unfiltered lines for filtered ones.
  if (params.file && (params.since || params.priority)) {
    co_return fail(ErrorCode::Usage, "--since/--priority filter the system journal; they do not apply to --file",
                   "with --file use --grep and --tail (or `pelk exec HOST -- awk ...` on the timestamps)");
  }
  // Systems other than Linux and macOS are treated as logging to plain files. The resulting note
  // does not stop the request; it goes to logs_hint, where it outranks the other hints.
  const bool plain_file_log = !params.file && *kind != "linux" && *kind != "darwin";
  const std::optional<std::string> note =
      log_filter_unsupported_error(plain_file_log, params.since, params.priority, *kind, std::nullopt);
  std::optional<std::string> default_window;
  // A search without a start time is limited to the last 24 hours. This is kept apart from window
  // so that the hint can tell a default from a value the user gave.
  if (params.grep && !params.since && !params.file) default_window = "24h";
  // The command and the hint both use this value, so the advice names the window that was really
  // searched.
  const std::optional<std::string> window = params.since ? params.since : default_window;

  auto command = build_logs_command(*kind, LogQuery{.unit = params.unit,
                                                    .file = params.file,
                                                    .since = window,
                                                    .grep = params.grep,
                                                    .priority = params.priority,
                                                    .tail = params.tail});
  if (!command) co_return fail(command.error());

  ExecParams exec;
  // From here on the log query is a normal command run, with its own time limit and the sudo
  // choice of the request.
  exec.host = host.alias;
  exec.command = std::move(*command);
  exec.timeout_ms = kLogsTimeoutMs;
  exec.sudo = params.sudo;
  ExecMetrics metrics;
  // Log lines are output like any other: masked with the request's set, the host's stored passwords in it.
  auto run = exec_with_limits(exec_engine(*engine), host, std::move(exec), {}, {}, nullptr, metrics, scope.mask);
  auto result = co_await std::move(run);
  if (!result) co_return fail(result.error());
  // All three conditions are needed: a file was asked for, the command ended with the reserved
  // code, and nothing was printed. With any output the result is returned as usual, exit code
  // included.
  if (params.file && result->exit_code == kUnreadableLogExit && result->stdout_.text.empty()) {
    // Trimmed because the reason is compared as a whole below, and a trailing newline would defeat
    // the match.
    const std::string reason(utf8::trim_space(result->stderr_.text));
    std::optional<std::string> hint;
    // Pointless when sudo was already in use, so it is offered only without it.
    if (reason == kLogDenied && !params.sudo) hint = "add --sudo to read it as root";
    // A missing file is NotFound; a denied one and any other reason are Io.
    co_return fail(Error{reason == kLogMissing ? ErrorCode::NotFound : ErrorCode::Io,
                         fmt::format("{}: {} on {}", *params.file, reason, host.alias), std::move(hint)});
  }

  // The run's own hint is moved into the input and comes back out unless a note outranks it, so
  // assigning here does not lose it.
  result->hint = logs_hint(LogsHintInput{.note = note,
                                         .run_hint = std::move(result->hint),
                                         .output = result->stdout_.text,
                                         .default_window = default_window,
                                         .window = window,
                                         .unit = params.unit,
                                         .host = params.host});
  co_return result_to_value(*result);
}

}  // namespace pelk

/*
 * Serves the job requests by joining the records kept on this machine with what the hosts answer.
 * Requests about one existing job go through find_job_connection; status, wait and kill then end
 * in store_and_answer, which caches the fresh state before it masks the output and builds the
 * JSON. List and prune load the records, filter them and pass them to check_jobs_liveness, whose
 * outcomes they store before they judge or show a state. File and secret lookups run through
 * run_blocking, and handlers await those tasks before using the results. Secret values are used
 * for masking first and wiped afterwards.
 */
#include "engine/jobs/job_requests.h"

#include <mutex>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/notifier.h"
#include "core/json/value.h"
#include "core/protocol/error_json.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "core/text/redact.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "engine/credentials.h"
#include "engine/engine.h"
#include "engine/exec/admitted_exec.h"
#include "engine/jobs/job_control.h"
#include "engine/jobs/job_launch.h"
#include "engine/jobs/job_status.h"
#include "engine/named_host.h"
#include "engine/request_mask.h"
#include "engine/ssh/pool.h"
#include "store/host_selector.h"
#include "store/host_store.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

// Seven days in seconds, 7 * 86400. The comparison in filter_jobs_for_list is `>=`, so a finished
// job aged 604799 seconds is still listed and one aged 604800 is not.
constexpr std::uint64_t kListAgeLimitSecs = 604800;

// Updates the caller's record as well as its file: handle_job_list and handle_job_prune read
// `record.last_state` again right after this returns. The task holds references to all three
// arguments, so they must stay alive until the await ends.
asio::awaitable<void> store_state(const DataDir& dir, JobRecord& record, const JobStatus& status) {
  auto write = run_blocking([&dir, &record, &status] { update_job_state(dir, record, status); });
  co_await std::move(write);
}

// Has three results: an error when the lookup fails, an empty optional when the job does not use
// sudo, and otherwise what the secret store gave. Callers therefore test `!password` first and
// `*password` second, and a job without sudo never touches the store.
asio::awaitable<Result<std::optional<std::string>>> record_sudo_password(const std::shared_ptr<Engine>& engine,
                                                                         const JobRecord& record) {
  if (!record.sudo) co_return std::optional<std::string>();
  auto read = run_blocking([ctx = engine->ctx, alias = record.host] { return resolve_sudo_secret(ctx->secrets, alias); });
  co_return co_await std::move(read);
}

// What a job's output is masked with: the stored secrets it was given and its host's stored
// passwords (its command may print a file that holds them), read again at every look.
asio::awaitable<std::vector<std::string>> job_mask_values(const std::shared_ptr<Engine>& engine,
                                                          const JobRecord& record) {
  // The host name and secret names are copied into the task, so it does not depend on the record
  // while it runs. The caller gets the values in plain form and has to pass them to wipe_secrets
  // once it has masked with them.
  auto read = run_blocking([ctx = engine->ctx, alias = record.host, names = record.secret_names] {
    return stored_mask_values(ctx->secrets, alias, names);
  });
  co_return co_await std::move(read);
}

// The command too: a record kept from before its host's password was stored holds it as typed.
void mask_job_status(JobStatus& status, const std::vector<std::string>& values) {
  status.command = mask_known_values(status.command, values);
  if (status.tail) status.tail = mask_known_values(*status.tail, values);
}

// Runs an operation that observes the job's status, caches that state in the record, answers it
// with the job's output masked.
asio::awaitable<Result<JsonValue>> store_and_answer(std::shared_ptr<Engine> engine, JobRecord& record,
                                                    asio::awaitable<Result<JobStatus>> operation) {
  // An asio awaitable does not start until it is awaited, so the status query, wait or kill handed
  // in by a handler runs here and not where it was made. `record` must be the same object the
  // operation uses, and must live in the caller's frame until this ends.
  auto status = co_await std::move(operation);
  // Leaves before store_state, so a failed query keeps the state cached by the last successful
  // one.
  if (!status) co_return fail(status.error());
  co_await store_state(engine->ctx->home, record, *status);
  auto masking = job_mask_values(engine, record);
  auto values = co_await std::move(masking);
  mask_job_status(*status, values);
  // Wiped only after mask_job_status has used them; the answer below is built from the already
  // masked status.
  wipe_secrets(values);
  co_return result_to_value(*status);
}

}  // namespace

// The record comes first because it names the host to connect to; an unknown id thus fails without
// a connection being opened. Both arguments are taken by value, so the coroutine owns them across
// its awaits.
asio::awaitable<Result<std::pair<JobRecord, PooledConnectionPtr>>> find_job_connection(std::shared_ptr<Engine> engine,
                                                                                       std::string id) {
  auto find = run_blocking([home = engine->ctx->home, id] { return find_job(home, id); });
  auto record = co_await std::move(find);
  if (!record) co_return fail(record.error());
  auto acquire = engine->pool->acquire(record->host);
  auto connection = co_await std::move(acquire);
  if (!connection) co_return fail(connection.error());
  co_return std::pair<JobRecord, PooledConnectionPtr>(std::move(*record), std::move(*connection));
}

std::vector<JobRecord> filter_jobs_for_list(std::vector<JobRecord> records, const std::optional<std::string>& host,
                                            bool all) {
  std::vector<JobRecord> kept;
  for (auto& record : records) {
    if (host && *host != record.host) continue;
    // An unfinished job stays listed at any age, since its state may still change. A start time
    // that does not parse gives age 0, so such a record is also kept rather than hidden.
    if (!all && job_state_finished(record.last_state) && job_age_secs(record) >= kListAgeLimitSecs) continue;
    kept.push_back(std::move(record));
  }
  return kept;
}

std::vector<JobRecord> filter_jobs_for_prune(std::vector<JobRecord> records, const std::optional<std::string>& host,
                                             std::uint64_t older_than_secs) {
  std::vector<JobRecord> kept;
  for (auto& record : records) {
    if (host && *host != record.host) continue;
    // The limit is inclusive, and 0 lets through all records of the chosen host. A record whose
    // start time does not parse has age 0, so it passes only with a limit of 0. Unfinished jobs
    // pass too; handle_job_prune sorts them out after the liveness check.
    if (job_age_secs(record) >= older_than_secs) kept.push_back(std::move(record));
  }
  return kept;
}

// Only errors are taken from `outcomes`. The state and exit code come from the record, so a caller
// must store a fresh JobStatus into the record first, as handle_job_list does, or the row shows
// the older cached state.
JsonValue job_list_rows_to_value(const std::vector<JobRecord>& records, const JobOutcomes& outcomes) {
  JsonValue rows = JsonValue::array();
  for (const auto& record : records) {
    const Error* error = nullptr;
    if (auto it = outcomes.find(record.id); it != outcomes.end()) error = std::get_if<Error>(&it->second);
    JsonValue row = JsonValue::object();
    row["id"] = record.id;
    row["host"] = record.host;
    row["name"] = record.name ? JsonValue(*record.name) : JsonValue(nullptr);
    row["command"] = record.command;
    row["started_at"] = record.started_at;
    // An error hides the cached state: a record last seen "running" on a host that now fails shows
    // "unknown", with the reason in `error`. `exit_code` is still taken from the cache.
    row["state"] = error || !record.last_state ? std::string("unknown") : *record.last_state;
    row["exit_code"] = record.exit_code ? JsonValue(*record.exit_code) : JsonValue(nullptr);
    row["error"] = error ? error_to_value(*error) : JsonValue(nullptr);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The helpers are put in once, ahead of all sections, because the status scripts share one shell.
// The mark and the 0 passed to job_status_script must stay in step with parse_host_jobs_answer,
// which cuts at the same mark and passes the same 0 to parse_job_status.
std::string host_jobs_script(const std::vector<JobRecord>& records) {
  std::string script(kJobShellHelpers);
  for (const auto& record : records) {
    script += fmt::format("echo '@@JOB {}'; {}; ", record.id, job_status_script(record, 0));
  }
  return script;
}

// Walks from mark to mark. For "hi\n@@JOB a1\nX\n@@JOB b2" the first mark is at 3, so "hi" is
// dropped; the piece runs from 9 to the next mark at 14 and splits into head "a1" and body "X\n".
// The second piece, "b2", runs to the end and has an empty body. An answer without a mark gives an
// empty map.
std::map<std::string, JobStatus> parse_host_jobs_answer(const std::vector<JobRecord>& records, std::string_view answer) {
  constexpr std::string_view kMark = "@@JOB ";
  std::map<std::string, JobStatus> statuses;
  std::size_t at = answer.find(kMark);
  while (at != std::string_view::npos) {
    const std::size_t begin = at + kMark.size();
    const std::size_t next = answer.find(kMark, begin);
    std::string_view piece = answer.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    // Moves on before the id is looked at, so a section that matches no record still advances the
    // loop.
    at = next;
    const auto nl = piece.find('\n');
    // Without a line feed `nl` is npos, and substr then takes the whole piece as the head; the
    // body is set to empty separately because `nl + 1` would wrap round to 0.
    std::string_view head = piece.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
    const std::string_view id = utf8::trim_space(head);
    for (const auto& record : records) {
      if (record.id != id) continue;
      statuses.insert_or_assign(record.id, parse_job_status(record, body, 0));
      break;
    }
  }
  return statuses;
}

namespace {

using HostAnswer = Result<std::map<std::string, JobStatus>>;

// Takes its arguments by value because it runs inside a detached check that can outlive the
// caller. An error here stands for the whole host: check_jobs_liveness copies it to each job of
// the group.
asio::awaitable<HostAnswer> query_host_jobs(std::shared_ptr<Engine> engine, std::string host,
                                            std::vector<JobRecord> records) {
  auto acquire = engine->pool->acquire(host);
  auto connection = co_await std::move(acquire);
  if (!connection) co_return fail(connection.error());
  auto run = exec_capture(channel_source(*connection), wrap_in_sh_c(host_jobs_script(records)), {}, kJobCommandTimeout,
                          false);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());
  // Tested before the exit status, so that a command cut off by its time limit is reported as
  // Timeout and not as a remote failure.
  if (outcome->timed_out) co_return fail(ErrorCode::Timeout, "job status query timed out");
  if (outcome->exit_status != 0u) {
    co_return fail(ErrorCode::Remote,
                   fmt::format("job status query failed: {}",
                               utf8::trim_space(utf8::to_valid_lossy(outcome->stderr_bytes))));
  }
  co_return parse_host_jobs_answer(records, utf8::to_valid_lossy(outcome->stdout_bytes));
}

// Shared by the waiting coroutine and the detached checks through a shared_ptr, so a late check
// still has somewhere to write after the waiter has gone. `mutex` guards `answers`. An empty slot
// means no answer yet, which differs from a slot holding an error.
struct LivenessState {
  std::mutex mutex;
  std::vector<std::optional<HostAnswer>> answers;  // by host position
  async::Notifier changed;
};

}  // namespace

asio::awaitable<JobOutcomes> check_jobs_liveness(std::shared_ptr<Engine> engine, std::vector<JobRecord> records,
                                                 std::chrono::milliseconds host_limit) {
  std::vector<std::string> hosts;
  std::unordered_map<std::string, std::vector<JobRecord>> groups;
  // Groups the unfinished records by host, while `hosts` keeps the order of first appearance and
  // gives each host its position. Records on web, db, web give hosts [web, db], with two records
  // in web's group.
  for (const auto& record : records) {
    if (job_state_finished(record.last_state)) continue;
    auto [it, fresh] = groups.try_emplace(record.host);
    if (fresh) hosts.push_back(record.host);
    it->second.push_back(record);
  }
  JobOutcomes outcomes;
  if (hosts.empty()) co_return outcomes;

  // Each host's check runs on its own; a host that does not answer in time is given up on (its
  // check ends on its own command limit and finds nobody waiting).
  auto state = std::make_shared<LivenessState>();
  // Sized before any check starts: each check writes to its own position, and the vector is not
  // resized afterwards.
  state->answers.resize(hosts.size());
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // The group is copied, not moved out of `groups`, because the loop at the end needs it again
    // to match answers to records. `mutable` lets the check move its own copies on into the query.
    auto check = [state, i, engine, host = hosts[i], group = groups[hosts[i]]]() mutable -> asio::awaitable<void> {
      auto query = query_host_jobs(engine, std::move(host), std::move(group));
      auto answer = co_await std::move(query);
      {
        std::lock_guard lock(state->mutex);
        state->answers[i] = std::move(answer);
      }
      state->changed.notify_all();
    };
    // Passes the lambda itself rather than the awaitable it returns. The captures live in the
    // lambda object, and co_spawn keeps that object alive until the coroutine has finished.
    asio::co_spawn(executor, std::move(check), asio::detached);
  }
  // One deadline for all hosts together: with the default limit, five silent hosts cost 20
  // seconds, not 100.
  const auto deadline = async::Clock::now() + host_limit;
  for (;;) {
    // Read before the answers are scanned. An answer stored between the scan and the wait is then
    // a change after `seen`; reading the generation after the scan could make the wait miss it.
    const std::uint64_t seen = state->changed.generation();
    bool all = true;
    {
      std::lock_guard lock(state->mutex);
      for (const auto& a : state->answers) all = all && a.has_value();
    }
    if (all) break;
    auto woke = co_await state->changed.wait(seen, deadline);
    // A wake-up alone does not end the loop, as it may be just one host of several; the scan runs
    // again until all slots are filled or the deadline has passed.
    if (!woke && async::Clock::now() >= deadline) break;
  }

  // Held to the end, because checks that were given up on may still write their slots. No co_await
  // may be added below this line while the lock is held.
  std::lock_guard lock(state->mutex);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto& group = groups[hosts[i]];
    HostAnswer answer = state->answers[i]
                            ? *state->answers[i]
                            : HostAnswer(fail(ErrorCode::Timeout, fmt::format("{} did not answer within 20s", hosts[i])));
    for (const auto& record : group) {
      if (!answer) {
        outcomes.insert_or_assign(record.id, JobOutcome(answer.error()));
      } else if (auto it = answer->find(record.id); it != answer->end()) {
        outcomes.insert_or_assign(record.id, JobOutcome(it->second));
      }
    }
  }
  co_return outcomes;
}

asio::awaitable<Result<JsonValue>> handle_job_start(const std::shared_ptr<Engine>& engine, JobStartParams& params,
                                                    RequestScope& scope) {
  const auto ctx = engine->ctx;
  // Names are checked before anything is looked up or sent.
  if (auto ok = check_job_variable_names(params); !ok) co_return fail(ok.error());
  auto connect = connect_named_host(engine, params.host);
  auto target = co_await std::move(connect);
  if (!target) co_return fail(target.error());
  auto& [host, connection] = *target;

  auto sudo_read = run_blocking([&ctx, &host, sudo = params.sudo] { return resolve_sudo_password(ctx->secrets, host, sudo); });
  auto sudo = co_await std::move(sudo_read);
  if (!sudo) co_return fail(sudo.error());
  // Added to the request's mask before later steps run, so the shown command and the first output
  // are both masked with it.
  if (sudo->password) scope.mask->add(*sudo->password);

  std::vector<std::string> values;
  for (const auto& [variable, secret] : params.env_secrets) {
    auto read = run_blocking([&ctx, &secret] { return resolve_user_secret(ctx->secrets, secret); });
    auto value = co_await std::move(read);
    if (!value) {
      // Values resolved before the failing one are already in memory in plain form, so they and
      // the sudo password are wiped before the error is returned.
      wipe_secrets(values);
      if (sudo->password) wipe_secret(*sudo->password);
      co_return fail(value.error());
    }
    // Must come before the move below, which leaves `value` without its text. `values` keeps the
    // order of `params.env_secrets`, and job_start receives both.
    scope.mask->add(*value);
    values.push_back(std::move(*value));
  }

  // The command as the record keeps it and every answer shows it: a stored password of the host
  // typed into it never shows in the clear (the host still runs it as typed).
  auto hosts = mask_request_hosts(*engine, scope);
  co_await std::move(hosts);
  // Has to be made while `params` is intact, since the call below moves it away. It also has to
  // follow the mask additions above, or the shown text would miss those values.
  std::string shown = scope.mask->apply(params.command);
  SudoSetting setting{.on = sudo->sudo, .password = std::move(sudo->password)};
  auto start = job_start(channel_source(connection), ctx->home, std::move(params), std::move(shown), std::move(values),
                         std::move(setting));
  auto status = co_await std::move(start);
  // Old records are pruned whether or not the start succeeded; the start's error is returned only
  // afterwards, and the number removed is not reported.
  auto prune = run_blocking([&ctx] { return prune_old_job_records(ctx->home, ctx->config.job_retention_days); });
  (void)co_await std::move(prune);
  if (!status) co_return fail(status.error());
  // Its first output, masked as every later look at it is (the values it was given are in the scope).
  if (status->tail) scope.mask->apply_in_place(*status->tail);
  co_return result_to_value(*status);
}

asio::awaitable<Result<JsonValue>> handle_job_status(const std::shared_ptr<Engine>& engine, req::JobStatus& params,
                                                     RequestScope&) {
  auto find = find_job_connection(engine, std::move(params.id));
  auto found = co_await std::move(find);
  if (!found) co_return fail(found.error());
  // References into `found`, which stays in this frame until the answer has been awaited; the
  // query and store_and_answer both rely on that.
  auto& [record, connection] = *found;
  auto answer = store_and_answer(engine, record, query_job_status(channel_source(connection), record, 20));
  co_return co_await std::move(answer);
}

asio::awaitable<Result<JsonValue>> handle_job_logs(const std::shared_ptr<Engine>& engine, req::JobLogs& params,
                                                   RequestScope&) {
  auto find = find_job_connection(engine, std::move(params.id));
  auto found = co_await std::move(find);
  if (!found) co_return fail(found.error());
  auto& [record, connection] = *found;
  // The host may have been taken out of the store since the job was started. That gives no
  // encoding rather than an error, so the log can still be read.
  auto lookup = run_blocking([home = engine->ctx->home, alias = record.host]() -> std::optional<std::string> {
    auto host = find_host(open_host_store(home), alias);
    if (!host) return std::nullopt;
    return host->encoding;
  });
  std::optional<std::string> encoding = co_await std::move(lookup);
  auto read = job_logs(channel_source(connection), record, params.offset, params.tail, params.max_bytes,
                       std::move(encoding));
  auto logs = co_await std::move(read);
  if (!logs) co_return fail(logs.error());
  auto masking = job_mask_values(engine, record);
  auto values = co_await std::move(masking);
  logs->output = mask_known_values(logs->output, values);
  wipe_secrets(values);
  co_return result_to_value(*logs);
}

asio::awaitable<Result<JsonValue>> handle_job_wait(const std::shared_ptr<Engine>& engine, req::JobWait& params,
                                                   RequestScope&) {
  auto find = find_job_connection(engine, std::move(params.id));
  auto found = co_await std::move(find);
  if (!found) co_return fail(found.error());
  auto& [record, connection] = *found;
  // Only kept within what the clock can add (ten years); the command line allows at most 7 days.
  auto timeout = std::chrono::milliseconds(std::min<std::uint64_t>(params.timeout_ms, 3650ull * 86400 * 1000));
  auto answer = store_and_answer(engine, record, job_wait(timeout, channel_source(connection), record, params.tail));
  co_return co_await std::move(answer);
}

asio::awaitable<Result<JsonValue>> handle_job_kill(const std::shared_ptr<Engine>& engine, req::JobKill& params,
                                                   RequestScope& scope) {
  auto find = find_job_connection(engine, std::move(params.id));
  auto found = co_await std::move(find);
  if (!found) co_return fail(found.error());
  auto& [record, connection] = *found;
  // Fetched before the kill is made, so a failed lookup ends the request with no signal sent.
  auto password = co_await record_sudo_password(engine, record);
  if (!password) co_return fail(password.error());
  if (*password) scope.mask->add(**password);
  auto kill = job_kill(channel_source(connection), record, std::move(params.signal), std::move(*password));
  auto answer = store_and_answer(engine, record, std::move(kill));
  co_return co_await std::move(answer);
}

asio::awaitable<Result<JsonValue>> handle_job_rm(const std::shared_ptr<Engine>& engine, req::JobRm& params,
                                                 RequestScope& scope) {
  // Kept here and passed on as a copy, because the answer needs the id again after the job has
  // been removed.
  std::string id = std::move(params.id);
  auto find = find_job_connection(engine, id);
  auto found = co_await std::move(find);
  if (!found) co_return fail(found.error());
  auto& [record, connection] = *found;
  auto password = co_await record_sudo_password(engine, record);
  if (!password) co_return fail(password.error());
  if (*password) scope.mask->add(**password);
  auto remove = job_remove(std::move(*password), channel_source(connection), engine->ctx->home, record);
  auto removal = co_await std::move(remove);
  if (!removal) co_return fail(removal.error());
  JsonValue out = JsonValue::object();
  out["id"] = std::move(id);
  out["removed"] = true;
  out["killed"] = removal->killed;
  // Whether what was stopped is only what an exited job left running, so the answer does not say
  // the job was running.
  out["leftovers"] = removal->leftovers;
  // Pids of what the job started in a session of its own: not part of it, left running. Only when
  // there are any, so the usual answer keeps its members.
  if (!removal->outside.empty()) {
    JsonValue outside = JsonValue::array();
    for (std::uint64_t pid : removal->outside) outside.push_back(pid);
    out["outside"] = std::move(outside);
  }
  co_return out;
}

asio::awaitable<Result<JsonValue>> handle_job_list(const std::shared_ptr<Engine>& engine, req::JobList& params,
                                                   RequestScope&) {
  const auto ctx = engine->ctx;
  // Pruning and loading share one task, in this order, so records just pruned do not appear in the
  // list.
  auto load = run_blocking([&ctx] {
    (void)prune_old_job_records(ctx->home, ctx->config.job_retention_days);
    return load_job_records(ctx->home);
  });
  auto records = co_await std::move(load);
  if (!records) co_return fail(records.error());
  std::vector<JobRecord> kept = filter_jobs_for_list(std::move(*records), params.host, params.all);
  auto check = check_jobs_liveness(engine, kept);
  JobOutcomes outcomes = co_await std::move(check);
  for (auto& record : kept) {
    auto it = outcomes.find(record.id);
    // No outcome means the job was already finished or its host's answer had no section for it;
    // the cached state is shown as it is. An error is not stored either, so the file keeps its
    // last known state while the row says "unknown".
    if (it == outcomes.end()) continue;
    if (const auto* status = std::get_if<JobStatus>(&it->second)) co_await store_state(ctx->home, record, *status);
  }
  // Each command as a status shows it, masked with its host's stored passwords and its secrets (read
  // once per host and set of secrets).
  std::map<std::string, std::vector<std::string>> masks;
  for (auto& record : kept) {
    // Host "web" with secrets A and B gives the key "web\nA\nB". The order of names counts, so B
    // and A would be read as a separate entry, with the same masking as a result.
    std::string key = record.host;
    for (const auto& name : record.secret_names) key += '\n' + name;
    auto known = masks.find(key);
    if (known == masks.end()) {
      auto masking = job_mask_values(engine, record);
      auto values = co_await std::move(masking);
      known = masks.emplace(std::move(key), std::move(values)).first;
    }
    // Changes only this request's copy. It must stay after the store_state loop, which hands the
    // record on for saving, so that the masked command does not replace the real one in the file.
    record.command = mask_known_values(record.command, known->second);
  }
  for (auto& [key, values] : masks) wipe_secrets(values);
  co_return job_list_rows_to_value(kept, outcomes);
}

// Takes four old records: A cached as exited, B cached as running but now exited, C on a host that
// does not answer, D still running. A and B are removed, C is skipped without being counted, and
// `running_kept` is 1.
asio::awaitable<Result<JsonValue>> handle_job_prune(const std::shared_ptr<Engine>& engine, req::JobPrune& params,
                                                    RequestScope&) {
  const auto ctx = engine->ctx;
  auto load = run_blocking([&ctx] { return load_job_records(ctx->home); });
  auto records = co_await std::move(load);
  if (!records) co_return fail(records.error());
  std::vector<JobRecord> kept = filter_jobs_for_prune(std::move(*records), params.host, params.older_than_secs);
  auto check = check_jobs_liveness(engine, kept);
  JobOutcomes outcomes = co_await std::move(check);

  std::vector<std::string> removed;
  std::uint64_t running_kept = 0;
  for (auto& record : kept) {
    if (auto it = outcomes.find(record.id); it != outcomes.end()) {
      if (std::holds_alternative<Error>(it->second)) continue;
      // Stored before the state is judged, so a job that ended since the last look can be removed
      // in this same run.
      co_await store_state(ctx->home, record, std::get<JobStatus>(it->second));
    }
    // Also counts an unfinished job for which a good answer held no section: without a known end
    // it is kept.
    if (!job_state_finished(record.last_state)) {
      ++running_kept;
      continue;
    }
    auto acquire = engine->pool->acquire(record.host);
    auto connection = co_await std::move(acquire);
    // The remote files are removed only if a connection can be had, and the outcome is not
    // checked. The local record is dropped in either case, so a host that is gone for good does
    // not keep finished jobs in the list.
    if (connection) {
      auto files = remove_job_files(channel_source(*connection), record);
      co_await std::move(files);
    }
    auto drop = run_blocking([&ctx, &record] { remove_job_record(ctx->home, record.id); });
    co_await std::move(drop);
    removed.push_back(record.id);
  }
  JsonValue out = JsonValue::object();
  JsonValue ids = JsonValue::array();
  for (auto& id : removed) ids.push_back(std::move(id));
  out["removed"] = std::move(ids);
  out["running_kept"] = running_kept;
  co_return out;
}

}  // namespace pelk

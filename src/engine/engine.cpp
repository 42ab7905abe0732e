#include "engine/engine.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/channel/daemon_refusal.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/runtime.h"
#include "engine/audited_call.h"
#include "engine/admission.h"
#include "engine/daemon_log.h"
#include "engine/engine_connector.h"
#include "engine/forward/forward_table.h"
#include "engine/operations/registry.h"
#include "engine/running_copies.h"
#include "engine/session/registry.h"
#include "engine/ssh/pool.h"

namespace pelk {
namespace {

std::uint64_t megabytes_to_bytes(std::uint64_t mb) {
  constexpr std::uint64_t kMiB = 1'048'576;
  if (mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max();
  return mb * kMiB;
}

// Undoes the accounting of one admitted request on every way out, abandonment included, or as
// soon as the request is answered.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~InFlight() { release(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  void release() {
    if (counted_.exchange(false)) count_.fetch_sub(1);
  }

 private:
  std::atomic<std::uint64_t>& count_;
  std::atomic<bool> counted_{true};
};

Error abandoned() { return error_new(ErrorCode::Internal, "request abandoned before it was dispatched"); }

// Counts one shutdown under way for as long as it lives.
class StopUnderWay {
 public:
  explicit StopUnderWay(std::atomic<std::uint32_t>& count) : count_(count) { count_.fetch_add(1); }
  ~StopUnderWay() { count_.fetch_sub(1); }
  StopUnderWay(const StopUnderWay&) = delete;
  StopUnderWay& operator=(const StopUnderWay&) = delete;

 private:
  std::atomic<std::uint32_t>& count_;
};

asio::awaitable<Result<JsonValue>> handle_shutdown(std::shared_ptr<Engine> engine, Request request,
                                                   ClientInfo client) {
  // A shutdown its handler would refuse begins nothing: it must not turn requests away meanwhile.
  if (engine_load(*engine).active_operations > 0) {
    client.answer_now = nullptr;
    auto refused = audited_call(engine, std::move(request), std::move(client));
    co_return co_await std::move(refused);
  }
  // From here on new requests are refused at once: held behind the stop, they would only be
  // dispatched to be cut off, or keep the daemon from going.
  StopUnderWay under_way(engine->stops_under_way);
  auto held = co_await engine->request_lock.lock(async::deadline_after(engine->shutdown_wait));
  if (held.status == async::WaitStatus::Cancelled || held.status == async::WaitStatus::Closed) {
    co_return fail(abandoned());
  }
  if (!held) {
    // Not an error: the shutdown goes on while the long requests finish by themselves (or, when
    // forced, are cut off).
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(engine->shutdown_wait).count();
    append_daemon_log(engine->ctx->home, fmt::format("stopping with requests still in flight after {}s", secs));
  }
  // A shutdown answers only once it is logged and later requests are refused: its client may
  // start the next daemon as soon as it has the answer.
  client.answer_now = nullptr;
  auto call = audited_call(engine, std::move(request), std::move(client));
  Result<JsonValue> outcome = co_await std::move(call);
  if (outcome) engine->stopping.store(true);
  co_return outcome;
}

}  // namespace

Result<RequestContext> load_request_context(DataDir home) {
  auto config = load_validated_config(home);
  if (!config) return std::unexpected(std::move(config.error()));
  init_event_log(home.root, EventLogSettings{
                                .enabled = config->event_log,
                                .max_bytes = megabytes_to_bytes(config->event_log_max_mb),
                                .keep = config->event_log_keep,
                            });
  auto secrets = open_secret_store(home);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  KnownHostsFiles known_hosts = known_hosts_path(home.own_known_hosts_path(), {}, config->use_system_known_hosts);
  return RequestContext{std::move(home), std::move(*config), std::move(*secrets), std::move(known_hosts)};
}

std::shared_ptr<Engine> new_engine(RequestContext ctx, bool in_daemon) {
  auto engine = std::make_shared<Engine>();
  engine->ctx = std::make_shared<const RequestContext>(std::move(ctx));
  engine->in_daemon = in_daemon;
  const Config& config = engine->ctx->config;
  engine->exec_limits = std::make_shared<ExecLimits>(config.exec_concurrency, config.exec_queue_limit,
                                                     config.exec_per_host, config.exec_queue_timeout_secs);
  engine->pool = std::make_shared<ConnectionPool>(
      PoolOptions{.data_dir = engine->ctx->home, .connector = engine_pool_connector(engine->ctx),
                  .blocking = blocking_pool().get_executor()});
  engine->operations = std::make_shared<OperationRegistry>(engine->ctx->home, config.operation_limit);
  engine->forwards = std::make_shared<ForwardTable>();
  engine->sessions = std::make_shared<SessionRegistry>();
  engine->copies = std::make_shared<RunningCopies>();
  return engine;
}

EngineLoad engine_load(const Engine& engine) {
  EngineLoad load;
  if (engine.sessions) load.open_sessions = engine.sessions->count_open();
  if (engine.operations) load.active_operations = engine.operations->count_active_operations();
  if (engine.forwards) load.forwards = forward_count(*engine.forwards);
  return load;
}

asio::awaitable<Result<JsonValue>> engine_handle_request(std::shared_ptr<Engine> engine, Request request,
                                                         ClientInfo client) {
  if (std::holds_alternative<req::Shutdown>(request.body)) {
    auto shutdown = handle_shutdown(std::move(engine), std::move(request), std::move(client));
    co_return co_await std::move(shutdown);
  }
  if (engine->stop_begun()) co_return fail(daemon_stopping_error());
  auto held = co_await engine->request_lock.lock_shared();
  if (!held) co_return fail(abandoned());
  // Queued behind the idle exit's stop, or behind a shutdown that began just after the look above.
  if (engine->stop_begun()) co_return fail(daemon_stopping_error());
  InFlight counted(engine->in_flight);
  if (client.answer_now) {
    // An answered request only writes its trace: a client asking whether requests still run (a
    // `daemon stop` without --force) need not wait for that, and a stop waits for it anyway
    // through the lock held here.
    client.answer_now = [answer = std::move(client.answer_now), &counted](Result<JsonValue>& outcome) {
      counted.release();
      answer(outcome);
    };
  }
  auto call = audited_call(engine, std::move(request), std::move(client));
  co_return co_await std::move(call);
}

}  // namespace pelk

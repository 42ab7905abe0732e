#include "engine/exec/fanout.h"

#include <algorithm>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/notifier.h"
#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "engine/credentials.h"
#include "engine/engine_text.h"
#include "engine/exec/remote_command.h"
#include "store/host_selector.h"
#include "store/host_store.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

constexpr std::uint64_t kDefaultParallel = 8;
constexpr std::string_view kNotSent = "cancelled before the command was sent";

struct FanOut {
  explicit FanOut(std::size_t hosts) : outcomes(hosts) {}
  std::mutex mutex;
  std::vector<std::optional<Result<ExecResult>>> outcomes;  // by position
  std::size_t finished = 0;
  async::Notifier changed;
};

// A host whose run ended in an error: nothing of it is known but whether it may have run.
ExecResult failed_host_record(const Host& host, Error error, const std::shared_ptr<OperationShared>& control) {
  ExecResult r;
  r.host = host.alias;
  r.execution_state = std::string(error.code == ErrorCode::Remote ? kExecUnknown : kExecNotStarted);
  r.cancelled = control && control->cancel.get() && error.code == ErrorCode::Usage &&
                error.message.ends_with(kNotSent);
  r.error = std::move(error);
  return r;
}

}  // namespace

asio::awaitable<Result<JsonValue>> exec_on_hosts(ExecEngine engine, ExecParams params,
                                                 std::shared_ptr<OperationShared> control) {
  const RequestContext& ctx = *engine.ctx;
  auto resolve = run_blocking(
      [home = ctx.home, selector = params.host] { return resolve_host_selector(open_host_store(home), selector); });
  auto hosts = co_await std::move(resolve);
  if (!hosts) co_return fail(hosts.error());

  std::string stdin_bytes;
  if (params.stdin_b64) {
    auto decoded = decode_base64_text(*params.stdin_b64);
    if (!decoded) co_return fail(ErrorCode::Usage, fmt::format("bad stdin: {}", decoded.error().message));
    stdin_bytes = std::move(*decoded);
  }
  std::vector<std::string> secret_values;
  for (const auto& [name, secret] : params.env_secrets) {
    auto read = run_blocking([&ctx, &secret] { return resolve_user_secret(ctx.secrets, secret); });
    auto value = co_await std::move(read);
    if (!value) {
      wipe_secrets(secret_values);
      wipe_secret(stdin_bytes);
      co_return fail(value.error());
    }
    secret_values.push_back(std::move(*value));
    wipe_secret(*value);
  }

  const std::size_t count = hosts->size();
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(params.parallel.value_or(kDefaultParallel), 1,
                                std::max<std::uint64_t>(1, ctx.config.exec_concurrency));
  auto state = std::make_shared<FanOut>(count);
  auto executor = co_await asio::this_coro::executor;
  auto start_host = [&](std::size_t position) {
    auto run = [state, position, engine, host = (*hosts)[position], params, stdin_bytes, secret_values,
                control]() mutable -> asio::awaitable<void> {
      auto exec = log_exec_event(engine, std::move(host), std::move(params), std::move(stdin_bytes),
                                 std::move(secret_values), control);
      auto result = co_await std::move(exec);
      {
        std::lock_guard lock(state->mutex);
        state->outcomes[position] = std::move(result);
        ++state->finished;
      }
      state->changed.notify_all();
    };
    asio::co_spawn(executor, std::move(run), asio::detached);
  };

  // Hosts start in selector order; a finished run's place goes to the next host at once.
  std::size_t next = 0;
  for (;;) {
    std::uint64_t seen = state->changed.generation();
    std::size_t finished;
    {
      std::lock_guard lock(state->mutex);
      finished = state->finished;
    }
    if (finished == count) break;
    while (next < count && next - finished < limit) start_host(next++);
    co_await state->changed.wait(seen);
  }
  wipe_secrets(secret_values);
  wipe_secret(stdin_bytes);

  std::vector<ExecResult> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Result<ExecResult>& outcome = *state->outcomes[i];
    if (count == 1 && !outcome) co_return fail(std::move(outcome.error()));
    if (outcome) {
      records.push_back(std::move(*outcome));
    } else {
      records.push_back(failed_host_record((*hosts)[i], std::move(outcome.error()), control));
    }
  }
  co_return result_list_to_value(records);
}

OperationBody operation_body(ExecEngine engine) {
  return [engine](ExecParams params, std::shared_ptr<OperationShared> shared) {
    return exec_on_hosts(engine, std::move(params), std::move(shared));
  };
}

}  // namespace pelk

#include "engine/exec/fanout.h"

#include <algorithm>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/fan_out.h"
#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "engine/credentials.h"
#include "engine/engine_text.h"
#include "engine/exec/remote_command.h"
#include "engine/request_mask.h"
#include "store/host_selector.h"
#include "store/host_store.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

constexpr std::uint64_t kDefaultParallel = 8;
constexpr std::string_view kNotSent = "cancelled before the command was sent";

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
                                                 std::shared_ptr<OperationShared> control,
                                                 std::shared_ptr<SecretMask> mask) {
  const RequestContext& ctx = *engine.ctx;
  if (!mask) mask = std::make_shared<SecretMask>();
  // The hosts' stored passwords are read with them, once, into the mask every host's run uses.
  auto resolve = run_blocking([home = ctx.home, secrets = ctx.secrets, selector = params.host, mask] {
    auto resolved = resolve_host_selector(open_host_store(home), selector);
    if (resolved) add_selector_secrets(*mask, secrets, selector, *resolved);
    return resolved;
  });
  auto hosts = co_await std::move(resolve);
  if (!hosts) co_return fail(hosts.error());

  std::string stdin_bytes;
  if (params.stdin_b64) {
    auto decoded = decode_base64_text(*params.stdin_b64);
    if (!decoded) co_return fail(ErrorCode::Usage, fmt::format("bad stdin: {}", decoded.error().message));
    stdin_bytes = std::move(*decoded);
    // Each host's run gets the parameters by value: without the encoded input they are small.
    wipe_secret(*params.stdin_b64);
    params.stdin_b64.reset();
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
    mask->add(*value);
    secret_values.push_back(std::move(*value));
    wipe_secret(*value);
  }

  const std::size_t count = hosts->size();
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(params.parallel.value_or(kDefaultParallel), 1,
                                std::max<std::uint64_t>(1, ctx.config.exec_concurrency));
  // Hosts start in selector order; a finished run's place goes to the next host at once.
  auto run_hosts = async::bounded_fan_out<Result<ExecResult>>(count, limit, [&](std::size_t position) {
    // One host takes the input itself; several get a copy each.
    std::string input = count == 1 ? std::move(stdin_bytes) : stdin_bytes;
    return log_exec_event(engine, (*hosts)[position], params, std::move(input), secret_values, control, mask);
  });
  std::vector<Result<ExecResult>> outcomes = co_await std::move(run_hosts);
  wipe_secrets(secret_values);
  wipe_secret(stdin_bytes);

  std::vector<ExecResult> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Result<ExecResult>& outcome = outcomes[i];
    if (count == 1 && !outcome) co_return fail(std::move(outcome.error()));
    if (outcome) {
      records.push_back(std::move(*outcome));
    } else {
      mask->apply_in_place(outcome.error().message);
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

#include "engine/host/host_requests.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "engine/engine.h"
#include "engine/engine_connector.h"
#include "engine/host/host_test_run.h"
#include "engine/ssh/host_key_trust.h"
#include "engine/ssh/pool.h"
#include "store/host_selector.h"
#include "store/host_store.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {

asio::awaitable<Result<JsonValue>> handle_host_test(const std::shared_ptr<Engine>& engine, req::HostTest& params,
                                                    RequestScope&) {
  auto test = run_host_test(engine, std::move(params.host));
  auto result = co_await std::move(test);
  if (!result) co_return fail(result.error());
  co_return result_to_value(*result);
}

asio::awaitable<Result<JsonValue>> handle_host_trust(const std::shared_ptr<Engine>& engine, req::HostTrust& trust,
                                                     RequestScope&) {
  auto caller = co_await asio::this_coro::executor;
  asio::any_io_executor io = plain_io_executor(caller);
  ConnectContext ctx = engine_connect_context(*engine->ctx, io);
  ctx.jump = pool_jump_connector(engine->pool);
  // Connections made under the old key go; requests that hold one finish on it.
  DropPooledConnections drop = [pool = engine->pool, io](std::string_view host) {
    asio::co_spawn(io, pool->disconnect(std::string(host)), asio::detached);
  };
  auto run = trust_host_key(ctx, trust.host, std::move(trust.fingerprint), drop);
  co_return co_await std::move(run);
}

asio::awaitable<Result<JsonValue>> handle_host_disconnect(const std::shared_ptr<Engine>& engine,
                                                          req::HostDisconnect& params, RequestScope&) {
  std::string host = std::move(params.host);
  auto drop = engine->pool->disconnect(host);
  const std::size_t dropped = co_await std::move(drop);
  if (dropped == 0) {
    // Nothing pooled: a name that names no host is refused as every other method refuses it (a
    // host removed a moment ago had its connection dropped above).
    auto resolve = run_blocking([home = engine->ctx->home, host] { return find_host(open_host_store(home), host); });
    auto found = co_await std::move(resolve);
    if (!found) co_return fail(found.error());
  }
  JsonValue out = JsonValue::object();
  out["host"] = std::move(host);
  out["disconnected"] = true;
  co_return out;
}

}  // namespace pelk

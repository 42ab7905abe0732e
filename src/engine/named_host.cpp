/*
 * Looks a host up by name and then takes a pooled connection under that same name; the first error
 * ends it, so a failed look-up does not reach the pool.
 */
#include "engine/named_host.h"

#include "core/runtime.h"
#include "engine/engine.h"
#include "engine/ssh/pool.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk {

asio::awaitable<Result<std::pair<Host, PooledConnectionPtr>>> connect_named_host(std::shared_ptr<Engine> engine,
                                                                                 std::string name) {
  // The lambda keeps its own copy of name, which is needed again for the pool.
  auto lookup = run_blocking([home = engine->ctx->home, name] { return find_host(open_host_store(home), name); });
  auto host = co_await std::move(lookup);
  if (!host) co_return fail(host.error());
  auto acquire = engine->pool->acquire(name);
  auto connection = co_await std::move(acquire);
  if (!connection) co_return fail(connection.error());
  co_return std::pair<Host, PooledConnectionPtr>(std::move(*host), std::move(*connection));
}

}  // namespace pelk

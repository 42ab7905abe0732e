/*
 * Joins the connection pool to the transport connector. The pool's callback takes the calling
 * coroutine's executor, strips any strand it recognises, connects on the result and repacks the
 * transport as a pooled connection. The jump callback goes the other way: it asks the pool for a
 * hop and hands it back in the form the transport connector takes.
 */
#include "engine/engine_connector.h"

#include <typeinfo>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/runtime.h"
#include "engine/forward/forwarded_channels.h"
#include "engine/ssh/connect.h"

namespace pelk {

namespace {

using IoExecutor = asio::io_context::executor_type;
using TrackedIoExecutor =
    std::decay_t<decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked))>;

// The executor `executor` holds when it is a T, else none. Asio's own any_executor::target<T>()
// does not check the type in the version we build with: it casts whatever it holds, so a strand
// read as a plain executor gave a context pointer made of the strand's bytes.
template <class T>
const T* held_executor(const asio::any_io_executor& executor) {
  if (!executor || executor.target_type() != typeid(T)) return nullptr;
  return executor.target<T>();
}

}  // namespace

// Unwraps one known executor type at a time. Tracked forms are returned untracked, because a
// stored tracked executor counts as outstanding work and would keep the io_context's run() from
// returning.
asio::any_io_executor plain_io_executor(const asio::any_io_executor& executor) {
  if (const auto* io = held_executor<IoExecutor>(executor)) return *io;
  if (const auto* io = held_executor<TrackedIoExecutor>(executor)) {
    return asio::prefer(*io, asio::execution::outstanding_work.untracked);
  }
  if (const auto* s = held_executor<asio::strand<IoExecutor>>(executor)) return s->get_inner_executor();
  if (const auto* s = held_executor<asio::strand<TrackedIoExecutor>>(executor)) {
    return asio::prefer(s->get_inner_executor(), asio::execution::outstanding_work.untracked);
  }
  // A type-erased strand may itself hold a strand, hence the recursion: a strand around
  // any_io_executor holding strand<IoExecutor> takes two calls to reach the plain executor.
  if (const auto* s = held_executor<asio::strand<asio::any_io_executor>>(executor)) {
    return plain_io_executor(s->get_inner_executor());
  }
  // An empty executor or an unlisted type comes back unchanged, so the result can still serialize
  // its handlers.
  return executor;
}

ConnectContext engine_connect_context(const RequestContext& ctx, asio::any_io_executor io) {
  return ConnectContext{.data_dir = ctx.home, .config = ctx.config, .secrets = ctx.secrets, .io = std::move(io),
                        .blocking = blocking_pool().get_executor()};
}

// The coroutine reads `ctx` from the closure and `host` by reference, so both the connector and
// the host must outlive the call.
PoolConnector engine_pool_connector(std::shared_ptr<const RequestContext> ctx) {
  return [ctx](const Host& host, PooledConnectionPtr hop) -> asio::awaitable<Result<PooledConnectionPtr>> {
    auto caller = co_await asio::this_coro::executor;
    ConnectContext connect = engine_connect_context(*ctx, plain_io_executor(caller));
    std::optional<JumpHop> via;
    if (hop) via = JumpHop{hop->alias, hop->handle, hop};
    auto connecting = connect_transport(host, connect, std::move(via));
    auto made = co_await std::move(connecting);
    if (!made) co_return fail(made.error());
    auto pooled = std::make_shared<PooledConnection>();
    pooled->alias = made->alias;
    pooled->auth = made->auth;
    pooled->banner = made->banner;
    pooled->host_key_outcome = made->host_key_outcome;
    pooled->handle = made->connection;
    pooled->connect_ms = made->connect_ms;
    pooled->auth_ms = made->auth_ms;
    pooled->remote_forwards = made->remote_forwards;
    // The handler is installed before the connection is returned, so no caller receives it without
    // one.
    if (pooled->remote_forwards) {
      pooled->handle->on_forwarded_channel(forwarded_channel_handler(pooled->remote_forwards));
    }
    co_return pooled;
  };
}

JumpConnector pool_jump_connector(std::shared_ptr<ConnectionPool> pool) {
  return [pool](const Host& host, std::vector<std::string> chain) -> asio::awaitable<Result<std::optional<JumpHop>>> {
    auto connecting = pool->jump_connection(host, std::move(chain));
    auto hop = co_await std::move(connecting);
    if (!hop) co_return fail(hop.error());
    // An empty hop is a success without a jump host, distinct from the error above.
    if (!*hop) co_return std::optional<JumpHop>();
    PooledConnectionPtr conn = std::move(*hop);
    co_return std::optional<JumpHop>(JumpHop{conn->alias, conn->handle, conn});
  };
}

}  // namespace pelk
